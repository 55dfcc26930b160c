// Tests of the png family: none yet.
