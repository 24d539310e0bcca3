# Shared by the recording benchmarks (sourced): the writer's x265 preset, and the option strings
# x265 writes into a file.

# writer_preset ROOT: the x265 speed preset of the file writer.
writer_preset() {
  grep -o 'kVideoEncoderPreset = "[a-z]*"' "$1/QovmarkMac/host/asset_writer.h" | cut -d'"' -f2
}

x265_options() { grep -a -o -m1 'options: [[:print:]]*' "$1" || echo "(none found)"; }
# How many frame threads x265 used for a file.
x265_frame_threads() { grep -a -o -m1 'frame-threads=[0-9]*' "$1" | cut -d= -f2; }
# The options one file has and the other has not: "<" the first file's, ">" the second's.
x265_differences() {
  { diff <(x265_options "$1" | tr ' ' '\n') <(x265_options "$2" | tr ' ' '\n') || true; } |
    grep '^[<>]' | tr '\n' ' ' || true
}
