// eqdepth [options] modelfile: see GiveUsage for the options.
#include "eqdepth/eqdepth.h"

int main(int argc, char **argv)
{
    return RunDepth(argc, argv) == DEPTH_OK ? 0 : -1;
}
