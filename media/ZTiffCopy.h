// TIFF page conversion for fax: copies TIFF pages into a new TIFF file
// driven by a command line, each page widened to 1728, 2048 or 2432
// pixels. Every call keeps its own option state, so conversions may run
// at once on several threads.
#pragma once

extern "C" {
// Returns the output width of the last page (>= 0) or a negative code:
// -1 usage, unsupported page, read or write error; -2 output not opened
// or a second bias image; -3 input not opened; -5 bias image not opened;
// -7 bias image tiled or not monochrome.
int tiffcp_main(int argc, char** argv);
}

// The same with the output already open on a descriptor (the last
// argument then only names it in messages); the descriptor is closed.
int tiffcp_main_fd(int argc, char** argv, int outputFd);
