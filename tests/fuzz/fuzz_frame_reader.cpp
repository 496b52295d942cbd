// The frame reader against a plain model of the framing rules: split at each line feed, refuse a line
// of more than 65,537 bytes with its line feed, drop one carriage return before the line feed, decode
// a tail left at the end of the stream as it is. The stream reaches the reader in chunks of varying
// size, through buffers of varying size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_checks.h"
#include "overlay/protocol/framing.h"

using namespace quellix::overlay::protocol;
using quellix::Result;

namespace {

class ChunkedSource : public ByteSource {
public:
    ChunkedSource(std::string_view stream, std::uint32_t seed) : stream_(stream), state_(seed) {}

    IoResult<std::size_t> read(char* data, std::size_t size) override {
        std::size_t n = std::min(size, stream_.size());
        if (state_ != 0) {
            state_ = state_ * 1'103'515'245u + 12'345u;
            n = std::min<std::size_t>(n, 1 + (state_ >> 16) % 97);
        }
        stream_.copy(data, n);
        stream_.remove_prefix(n);
        return n;
    }

private:
    std::string_view stream_;
    std::uint32_t state_;
};

template <class Message>
void run(std::string_view stream, std::size_t buffer, std::uint32_t seed, Result<Message> (*decode)(std::string_view),
         FrameRead<Message> (*read)(FrameReader&)) {
    ChunkedSource source(stream, seed);
    FrameReader reader(source, buffer);
    std::size_t pos = 0;
    for (;;) {
        auto got = read(reader);
        if (pos == stream.size()) {
            if (!std::holds_alternative<EndOfStream>(got)) fuzz::fail("expected the end of the stream", stream, "");
            return;
        }
        std::size_t feed = stream.find('\n', pos);
        std::size_t length = (feed == std::string_view::npos ? stream.size() : feed + 1) - pos;
        if (length > kMaxOverlayLineBytes) {
            const auto* error = std::get_if<IoError>(&got);
            if (!error || error->kind != IoErrorKind::invalid_data || error->text != kFrameTooLarge) {
                fuzz::fail("a long line was not refused", stream, "");
            }
            return;
        }
        std::string_view line = stream.substr(pos, length);
        if (feed != std::string_view::npos) {
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        pos += length;
        auto expected = decode(line);
        if (expected) {
            const auto* message = std::get_if<Message>(&got);
            if (!message || !(*message == expected.value())) fuzz::fail("the reader gave another message", line, "");
        } else {
            const auto* error = std::get_if<IoError>(&got);
            if (!error || error->kind != IoErrorKind::invalid_data || error->text != expected.error()) {
                fuzz::fail("the reader gave another refusal", line, expected.error());
            }
            return;  // the stream is not read after an error
        }
    }
}

}  // namespace

// Input: [buffer and message type] [chunking seed] [pad length, two bytes] [pad byte] [pad offset] stream...
// The pad makes lines near the size limit from small inputs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    static constexpr std::size_t kBuffers[] = {1, 2, 3, 7, 64, 1'000, 8'192, 65'537};
    std::size_t buffer = kBuffers[data[0] & 7];
    bool host = data[0] & 8;
    std::uint32_t seed = data[1];
    std::size_t pad = data[2] & 0x80 ? 65'408 + (data[3] | ((data[2] & 1) << 8)) : data[3];
    char pad_byte = static_cast<char>(data[4]);
    std::string_view rest(reinterpret_cast<const char*>(data) + 6, size - 6);
    std::size_t offset = rest.empty() ? 0 : data[5] % (rest.size() + 1);

    std::string stream;
    stream.reserve(rest.size() + pad);
    stream.append(rest.substr(0, offset));
    stream.append(pad, pad_byte);
    stream.append(rest.substr(offset));
    if (host) {
        run<HostEvent>(stream, buffer, seed, decode_host_event, read_host_event_frame);
    } else {
        run<ParentCommand>(stream, buffer, seed, decode_parent_command, read_parent_command_frame);
    }
    return 0;
}
