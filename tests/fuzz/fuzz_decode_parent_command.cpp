/*
 * Hands each input's raw bytes to check_decoder, paired with the parent command decoder, encoder
 * and table of names.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"

using namespace quellix::overlay::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz::check_decoder<ParentCommand>(input, decode_parent_command, encode_parent_command, fuzz::parent_vocabulary());
    return 0;
}
