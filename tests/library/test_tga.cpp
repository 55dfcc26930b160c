// Tests of the tga family: none yet.
