#pragma once
// A movie written in fragments made an ordinary one where it lies, as the recorder finishes its
// file: players that read over byte ranges (the web view's) cannot seek in fragments. The whole
// index goes after the last fragment, then one header at the front turns everything between into
// the movie's data, so nothing is copied and a crash leaves the fragmented movie or the finished
// one.
#include <string>

namespace QovmarkMac::host::ff {

// `fd` open for reading and writing. Empty when done; otherwise what stopped it, with the file
// as it was.
std::string indexFragmentedMovie(int fd);

}  // namespace QovmarkMac::host::ff
