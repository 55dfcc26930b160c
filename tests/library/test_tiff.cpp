// Tests of the tiff family: none yet.
