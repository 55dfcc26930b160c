// Tests of the writer family: none yet.
