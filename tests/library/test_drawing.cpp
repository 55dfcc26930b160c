// Tests of the drawing family: none yet.
