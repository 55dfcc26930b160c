// Tests of the resample family: none yet.
