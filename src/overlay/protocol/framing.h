#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "overlay/protocol/messages.h"
#include "support/result.h"

// Frames: one JSON text followed by one line feed, on a byte stream in each direction.
namespace quellix::overlay::protocol {

// The largest JSON text a writer sends. A reader takes a line of one byte more: the text, its line
// feed and a carriage return if the peer put one before it.
inline constexpr std::size_t kMaxOverlayFrameBytes = 65'536;
inline constexpr std::size_t kMaxOverlayLineBytes = kMaxOverlayFrameBytes + 1;
inline constexpr std::size_t kFrameReaderBufferBytes = 8'192;

inline constexpr std::string_view kFrameTooLarge = "overlay protocol frame exceeds the size limit";
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";

enum class IoErrorKind {
    invalid_data,  // a frame too long, or a line that does not decode
    write_zero,    // a write accepted no byte
    interrupted,   // the call was interrupted before any transfer; writers try again
    os,            // any other failure of the stream, with its error number
    other,
};

// An I/O error: its kind and its display text, passed on unchanged to whoever reports it.
struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string text;
    int os_code = 0;
    bool operator==(const IoError&) const = default;
};

// A value or an I/O error.
template <class T>
using IoResult = Result<T, IoError>;

// Where frames are read from: `read` blocks until at least one byte is there, and answers 0 at the
// end of the stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual IoResult<std::size_t> read(char* data, std::size_t size) = 0;
};

// Where frames are written to: `write` answers how many bytes it accepted.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual IoResult<std::size_t> write(const char* data, std::size_t size) = 0;
    virtual IoResult<void> flush() { return {}; }
};

// The buffered reader over one stream, made once by the reading thread and kept for the stream's
// life: bytes after a frame's line feed stay here for the next frame.
class FrameReader {
public:
    explicit FrameReader(ByteSource& source, std::size_t buffer_bytes = kFrameReaderBufferBytes);

    // The buffered bytes not yet consumed; when there are none, one read from the stream. Empty at the
    // end of the stream.
    IoResult<std::string_view> fill();
    void consume(std::size_t count);

private:
    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct EndOfStream {
    bool operator==(const EndOfStream&) const = default;
};

// What one read gives: exactly one message, the end of the stream, or an error.
template <class Message>
using FrameRead = std::variant<Message, EndOfStream, IoError>;

// One line off the stream: the JSON text without its line feed (and without one carriage return right
// before it), the end of the stream, or an error. The view lasts until the next call on `reader` or
// `line`.
std::variant<std::string_view, EndOfStream, IoError> read_line(FrameReader& reader, std::string& line);

// One JSON text and its line feed; nothing is written when the text is too long. Writers of one stream
// must be serialised by the caller: a pipe may take a long frame in several writes.
IoResult<void> write_frame(ByteSink& sink, std::string_view json);

IoResult<void> write_parent_command_frame(ByteSink& sink, const ParentCommand& command);
// Flushes the sink after the frame.
IoResult<void> write_host_event_frame(ByteSink& sink, const HostEvent& event);

FrameRead<ParentCommand> read_parent_command_frame(FrameReader& reader);
FrameRead<HostEvent> read_host_event_frame(FrameReader& reader);

}  // namespace quellix::overlay::protocol
