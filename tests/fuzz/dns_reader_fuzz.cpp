// libFuzzer harness for the .ru forwarder's DNS readers (read_dns_name at every offset, the question reader,
// the A-record reader). Built and run by scripts/fuzz-dns with clang's -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ru_bypass/dns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovra::ByteView message(data, size);
  for (size_t offset = 0; offset <= size; ++offset) {
    auto name = tovra::cli::read_dns_name(message, offset);
    if (name && name->end > size) std::abort();
  }
  (void)tovra::cli::read_query_name(message);
  if (auto addresses = tovra::cli::read_a_records(message)) {
    if (addresses->size() > size / 14) std::abort();  // every A record takes at least 14 bytes
  }
  return 0;
}
