// A library that exports none of the component entry points but one.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t DllCanUnloadNow() {
  return 0;
}
