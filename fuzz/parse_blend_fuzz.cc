// parse_blend against an independent reading, on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/reference_blend.h"
#include "tool/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The fuzzer's bytes need not end in a NUL, so the string supplies one; a NUL among them ends
  // the text early.
  std::string text(reinterpret_cast<const char*>(data), size);
  int value = parse_blend(text.c_str());
  if (value != reference_blend(text.c_str())) {
    std::abort();
  }
  return 0;
}
