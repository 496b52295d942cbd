/*
 * Cuts a byte stream into lines and turns each line into a message, and writes messages out as
 * lines. For reading, `read_message` gets one line from `read_line`, which draws on the
 * `FrameReader` buffer, and gives the text to the decoder it was handed. For writing, the encoded
 * text goes through `write_frame` and `write_all` to the sink. Both directions refuse a line over
 * the size limit before it is sent or decoded.
 */
#include "overlay/protocol/framing.h"

#include <limits>
#include <string>

namespace quellix::overlay::protocol {
namespace {

IoResult<void> write_all(ByteSink& sink, std::string_view bytes) {
    // A sink may take only part of the bytes, so the rest is offered again until none is left.
    while (!bytes.empty()) {
        auto written = sink.write(bytes.data(), bytes.size());
        if (!written) {
            if (written.error().kind == IoErrorKind::interrupted) continue;
            return written.error();
        }
        // Without this a sink that takes nothing would keep the loop turning for ever.
        if (written.value() == 0) return IoError{IoErrorKind::write_zero, std::string(kWriteZero)};
        bytes.remove_prefix(std::min(written.value(), bytes.size()));
    }
    return {};
}

IoError too_large() { return IoError{IoErrorKind::invalid_data, std::string(kFrameTooLarge)}; }

template <class Message>
FrameRead<Message> read_message(FrameReader& reader, Result<Message> (*decode)(std::string_view)) {
    std::string line;
    // The view may point into `line` or into the reader's buffer, so it is decoded before either
    // changes.
    auto read = read_line(reader, line);
    if (auto* error = std::get_if<IoError>(&read)) return std::move(*error);
    if (std::holds_alternative<EndOfStream>(read)) return EndOfStream{};
    auto decoded = decode(std::get<std::string_view>(read));
    if (!decoded) return IoError{IoErrorKind::invalid_data, decoded.error()};
    return std::move(decoded).value();
}

}  // namespace

// At least one byte of room: a read into an empty buffer could only answer 0, which means the end
// of the stream.
FrameReader::FrameReader(ByteSource& source, std::size_t buffer_bytes)
    : source_(source), buffer_(std::max<std::size_t>(buffer_bytes, 1)) {}

IoResult<std::string_view> FrameReader::fill() {
    // Reads only when everything was consumed, so no unread byte is overwritten.
    if (begin_ == end_) {
        auto read = source_.read(buffer_.data(), buffer_.size());
        if (!read) return read.error();
        begin_ = 0;
        end_ = std::min(read.value(), buffer_.size());
    }
    return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

void FrameReader::consume(std::size_t count) { begin_ += std::min(count, end_ - begin_); }

std::variant<std::string_view, EndOfStream, IoError> read_line(FrameReader& reader, std::string& line) {
    line.clear();
    for (;;) {
        auto filled = reader.fill();
        if (!filled) return filled.error();
        std::string_view bytes = filled.value();
        if (bytes.empty()) {
            if (line.empty()) return EndOfStream{};
            return std::string_view(line);  // the tail before the end of the stream, as it came
        }
        std::size_t feed = bytes.find('\n');
        std::size_t take = feed == std::string_view::npos ? bytes.size() : feed + 1;
        // Refused as soon as the line is known to be too long: no read waits for the rest of it.
        std::size_t total = line.size() > std::numeric_limits<std::size_t>::max() - take
                                ? std::numeric_limits<std::size_t>::max()
                                : line.size() + take;
        // The line feed counts: 65,536 bytes of text and the feed make 65,537 and pass; one byte
        // more is refused.
        if (total > kMaxOverlayLineBytes) return too_large();
        if (feed != std::string_view::npos && line.empty()) {
            // The whole line is in the buffer: no copy. Consumed bytes stay put until the next fill.
            std::string_view text = bytes.substr(0, feed);
            reader.consume(take);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            return text;
        }
        // The line crosses a refill or began before one: its pieces are gathered in `line`, since
        // the next fill overwrites the buffer.
        line.append(bytes.data(), take);
        reader.consume(take);
        if (feed == std::string_view::npos) continue;
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::string_view(line);
    }
}

IoResult<void> write_frame(ByteSink& sink, std::string_view json) {
    if (json.size() > kMaxOverlayFrameBytes) return too_large();
    // The text and its line feed in one write: the reader on the pipe wakes once per frame, not twice.
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json).push_back('\n');
    return write_all(sink, line);
}

IoResult<void> write_parent_command_frame(ByteSink& sink, const ParentCommand& command) {
    return write_frame(sink, encode_parent_command(command));
}

IoResult<void> write_host_event_frame(ByteSink& sink, const HostEvent& event) {
    if (auto written = write_frame(sink, encode_host_event(event)); !written) return written;
    return sink.flush();
}

FrameRead<ParentCommand> read_parent_command_frame(FrameReader& reader) {
    return read_message<ParentCommand>(reader, &decode_parent_command);
}

FrameRead<HostEvent> read_host_event_frame(FrameReader& reader) {
    return read_message<HostEvent>(reader, &decode_host_event);
}

}  // namespace quellix::overlay::protocol
