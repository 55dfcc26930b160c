// Tests of the ppmbmpraw family: none yet.
