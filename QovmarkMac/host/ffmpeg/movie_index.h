#pragma once
// A movie written in fragments made an ordinary one where it lies, as the recorder finishes its
// file: players that read over byte ranges (the web view's) cannot seek in fragments. The whole
// index goes after the last fragment, then one header at the front turns everything between into
// the movie's data, so nothing is copied and a crash leaves the fragmented movie or the finished
// one.
#include <chrono>
#include <string>

namespace QovmarkMac::host::ff {

// `fd` open for reading and writing. Empty when done; otherwise what stopped it, with the file
// as it was.
// Reading is bounded by the file: every sample takes a byte of its fragment's data at least, and
// an index larger than the file is refused before it is made.
std::string indexFragmentedMovie(int fd);

// Sets the length in the movie header (mvhd) of the file open as `fd` for reading and writing.
// Empty when done; otherwise what stopped it.
std::string setMovieDuration(int fd, std::chrono::nanoseconds length);

}  // namespace QovmarkMac::host::ff
