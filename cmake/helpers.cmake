# Helpers shared by the folders' CMakeLists.txt; included once by the top one.

# qov_c_string(OUT VALUE): VALUE as a C string literal, quotes included, for the generated headers
# that carry the build's configuration.
function(qov_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
