# Renders the views of an eqdepth views file with Blender's Cycles: an
# equirectangular panoramic camera at each viewpoint, Combined, Depth and
# Normal passes written to one multilayer EXR per view. Run by
# bench/eqdepth_blender.sh:
#
#   blender -b --factory-startup --python eqdepth_blender.py -- \
#       MESH.ply WIDTH VIEWS OUTDIR lean|default
#
# lean: 1 sample at the pixel centre (box filter of 0.01 pixel), no
# adaptive sampling, no denoising, no bounces: one camera ray per pixel,
# the job eqdepth does. default: Cycles' own sample count and settings
# (denoising off where this Blender has no denoiser).
# Both keep the scene between views (persistent data) and print the time
# of the set-up and of each render on a line starting BLENDER_TIMES.
#
# Conventions (the bench script's header gives the reasons): the camera is
# eqdepth's, turned by half a column so that Cycles' pixel centres fall on
# eqdepth's sample directions, and renders H - 1 rows over latitudes
# -90 + 90 / H .. 90 - 90 / H, whose row r is eqdepth's row r.
import math
import sys
import time

import bpy
from mathutils import Matrix


def read_views(path):
    """The views of the file: (name, x, y, z, pan, tilt, roll in radians)."""
    views = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith('#'):
                continue
            x, y, z = (float(v) for v in words[1:4])
            turns = (words[4:7] + ['0', '0', '0'])[:3]
            pan, tilt, roll = (math.radians(float(v)) for v in turns)
            views.append((words[0], x, y, z, pan, tilt, roll))
    return views


def set_up(mesh, width, mode):
    """The scene: the mesh with flat normals, the camera and the passes."""
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.import_mesh.ply(filepath=mesh)
    obj = bpy.context.selected_objects[0]
    # Geometric normals, as eqdepth's without -smooth.
    for polygon in obj.data.polygons:
        polygon.use_smooth = False
    scene = bpy.context.scene
    scene.render.engine = 'CYCLES'
    cycles = scene.cycles
    cycles.device = 'CPU'
    if mode == 'lean':
        cycles.samples = 1
        cycles.use_adaptive_sampling = False
        cycles.use_denoising = False
        cycles.max_bounces = 0
        # One ray per pixel at its centre (within 0.005 pixel).
        cycles.pixel_filter_type = 'BOX'
        cycles.filter_width = 0.01
    elif not cycles.denoiser:
        # A Blender built without a denoiser (Debian's) cannot render with
        # denoising on, its default.
        cycles.use_denoising = False
    height = width // 2
    scene.render.resolution_x = width
    scene.render.resolution_y = height - 1
    scene.render.resolution_percentage = 100
    scene.render.use_persistent_data = True
    scene.render.threads_mode = 'AUTO'
    camera = bpy.data.cameras.new('pano')
    camera.type = 'PANO'
    camera.cycles.panorama_type = 'EQUIRECTANGULAR'
    # Cycles' row r (from the top) is centred on latitude
    # lat_max - (lat_max - lat_min) (r + 0.5) / (H - 1) = 90 - 180 (r + 1) / H
    # degrees, where eqdepth's row r samples.
    camera.cycles.latitude_min = -math.pi / 2 + math.pi / (2 * height)
    camera.cycles.latitude_max = math.pi / 2 - math.pi / (2 * height)
    camera.clip_start = 1e-5
    camera.clip_end = 1e6
    holder = bpy.data.objects.new('camera', camera)
    scene.collection.objects.link(holder)
    scene.camera = holder
    layer = scene.view_layers[0]
    layer.use_pass_z = True
    layer.use_pass_normal = True
    settings = scene.render.image_settings
    settings.file_format = 'OPEN_EXR_MULTILAYER'
    settings.color_depth = '32'
    settings.exr_codec = 'ZIP'
    return scene, holder


def main():
    argv = sys.argv[sys.argv.index('--') + 1:]
    mesh, width, views_file, out, mode = argv[0], int(argv[1]), argv[2], argv[3], argv[4]
    start = time.perf_counter()
    scene, holder = set_up(mesh, width, mode)
    set_up_seconds = time.perf_counter() - start
    renders = []
    for name, x, y, z, pan, tilt, roll in read_views(views_file):
        # eqdepth turns the scene by Rz(pan), then Rx(-tilt), then
        # Ry(roll) about the camera: the camera's frame is the inverse,
        # Rz(-pan) Rx(tilt) Ry(-roll). Blender's camera looks along its -Z
        # with +Y up (Rx(90) of that frame), and Cycles centres column c
        # at -180 + 360 (c + 0.5) / W where eqdepth samples -180 + 360 c / W:
        # the camera turned by half a column.
        frame = (Matrix.Rotation(-pan, 4, 'Z') @ Matrix.Rotation(tilt, 4, 'X')
                 @ Matrix.Rotation(-roll, 4, 'Y') @ Matrix.Rotation(math.pi / width, 4, 'Z')
                 @ Matrix.Rotation(math.pi / 2, 4, 'X'))
        holder.matrix_world = Matrix.Translation((x, y, z)) @ frame
        scene.render.filepath = out + '/' + name + '.exr'
        begin = time.perf_counter()
        bpy.ops.render.render(write_still=True)
        renders.append(time.perf_counter() - begin)
    print('BLENDER_TIMES set-up %.3f renders %s'
          % (set_up_seconds, ' '.join('%.3f' % r for r in renders)))


main()
