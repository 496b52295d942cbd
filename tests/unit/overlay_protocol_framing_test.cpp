/*
 * Tests how protocol messages travel as lines of JSON over a byte stream: FrameReader cuts the
 * incoming bytes into frames and decodes them, and the frame writers encode a message, append a
 * line feed and hand it to a sink. Most tests put an in-memory source or sink in place of the
 * stream, so that short reads, interruptions, errors and the number of calls can be scripted and
 * counted exactly. A few use real pipes, where the order of closing the two ends decides whether a
 * thread can get stuck. The limit checked on both sides is 65,536 bytes of JSON plus one line
 * feed, 65,537 bytes in total.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "overlay/protocol/fd_stream.h"
#include "overlay/protocol/framing.h"

namespace quellix::overlay::protocol {
namespace {

using namespace std::chrono_literals;

// A stream scripted as chunks as they would arrive on a pipe: each read takes what is left of the
// current chunk, at most the reader's buffer. When the script runs out, a real stream would block;
// the source records that and fails the read, so a test can tell a reader that waits for more.
class ScriptedSource : public ByteSource {
public:
    // One step of the script. A set error takes precedence over the bytes, and a chunk with
    // neither stands for the end of the stream, so data("") means the same as end().
    struct Chunk {
        std::string bytes;
        std::optional<IoError> error;
    };
    static Chunk data(std::string bytes) { return Chunk{std::move(bytes), std::nullopt}; }
    static Chunk end() { return Chunk{"", std::nullopt}; }
    static Chunk fail(IoError error) { return Chunk{"", std::move(error)}; }

    // The cap on each read imitates a stream that delivers less than was asked for. It works
    // separately from the reader's own buffer size, so tests can shorten reads from either side.
    explicit ScriptedSource(std::vector<Chunk> chunks, std::size_t max_per_read = SIZE_MAX)
        : chunks_(chunks.begin(), chunks.end()), max_per_read_(max_per_read) {}

    IoResult<std::size_t> read(char* data, std::size_t size) override {
        // Counted before anything can return, so reads that fail or meet the end are included.
        ++reads;
        if (chunks_.empty()) {
            would_block = true;
            return IoError{IoErrorKind::other, "read past the script"};
        }
        Chunk& chunk = chunks_.front();
        if (chunk.error) {
            // Copied before the pop, because the pop destroys the chunk that holds it. The error
            // is delivered once, and the next read goes on with the following chunk.
            IoError error = *chunk.error;
            chunks_.pop_front();
            return error;
        }
        if (chunk.bytes.empty()) return std::size_t{0};  // the end stays the end
        // The smallest of three bounds wins: with an 8,192-byte buffer, 100,000 bytes left and no
        // cap, n is 8,192 and 91,808 bytes remain for later reads.
        std::size_t n = std::min({size, chunk.bytes.size(), max_per_read_});
        chunk.bytes.copy(data, n);
        chunk.bytes.erase(0, n);
        // A used-up chunk has to go at once: left in the queue, its empty remainder would read as
        // the end of the stream on the next call.
        if (chunk.bytes.empty()) chunks_.pop_front();
        return n;
    }

    // Set only when a read finds the script empty. A script without an end() chunk therefore shows
    // whether the reader asked for more than it needed.
    bool would_block = false;
    int reads = 0;

private:
    std::deque<Chunk> chunks_;
    std::size_t max_per_read_;
};

// A sink that records what it was given and can be told how to misbehave.
class RecordingSink : public ByteSink {
public:
    // What one write call does. The steps are used up in order, one per write; once the queue is
    // empty, each further write accepts everything. A flush takes no step.
    enum class Step { accept, accept_one, interrupt, accept_nothing, fail };

    IoResult<std::size_t> write(const char* data, std::size_t size) override {
        Step step = steps.empty() ? Step::accept : steps.front();
        if (!steps.empty()) steps.pop_front();
        // Recorded before the step is carried out, so refused and interrupted writes show up in
        // ops although they add nothing to bytes.
        ops.push_back("write");
        switch (step) {
            case Step::accept: bytes.append(data, size); return size;
            case Step::accept_one: bytes.append(data, 1); return std::size_t{1};
            case Step::interrupt: return IoError{IoErrorKind::interrupted, "Interrupted system call (os error 4)", 4};
            case Step::accept_nothing: return std::size_t{0};
            case Step::fail: return IoError{IoErrorKind::os, "Broken pipe (os error 32)", 32};
        }
        return std::size_t{0};
    }
    IoResult<void> flush() override {
        ops.push_back("flush");
        // The error is not cleared, so each later flush fails in the same way.
        if (flush_error) return *flush_error;
        return {};
    }

    std::deque<Step> steps;
    std::optional<IoError> flush_error;
    std::string bytes;
    std::vector<std::string> ops;
};

// {"type":"shutdown","pad":"xx…"} of exactly `size` bytes.
std::string shutdown_of_size(std::size_t size) {
    // The fixed parts take 26 and 2 bytes, so a size of 65,536 gets 65,508 padding characters. A
    // size below 28 would wrap the unsigned subtraction. That the padded text is accepted as a
    // shutdown also relies on the decoder ignoring the unknown "pad" key.
    const std::string head = R"({"type":"shutdown","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// An error event whose JSON text is exactly `size` bytes.
HostEvent error_of_size(std::size_t size) {
    // Measures the encoding with an empty message first. Each 'e' then adds exactly one byte,
    // since it needs no escape in JSON; a size below this overhead would wrap the subtraction.
    std::size_t overhead = encode_host_event(HostEvent::Error{"", true}).size();
    return HostEvent::Error{std::string(size - overhead, 'e'), true};
}

// Collects results up to and including the first one that is not a message, so a clean run over n
// frames gives n + 1 entries, the last being the end of the stream. The bound of 100 stops a
// reader that would produce messages forever.
template <class Message>
std::vector<FrameRead<Message>> read_all(FrameReader& reader, FrameRead<Message> (*read)(FrameReader&)) {
    std::vector<FrameRead<Message>> out;
    for (int i = 0; i < 100; ++i) {
        out.push_back(read(reader));
        if (!std::holds_alternative<Message>(out.back())) break;
    }
    return out;
}

// Gives the error inside a read result, or records a test failure and gives an empty one. ASSERT
// macros cannot be used in a function that returns a value, hence the static fallback that keeps
// the reference valid. The reference otherwise points into the argument, so with a temporary
// result it may only be used within the same statement.
const IoError& expect_error(const FrameRead<ParentCommand>& read) {
    static const IoError none;
    const auto* error = std::get_if<IoError>(&read);
    EXPECT_NE(error, nullptr) << "expected an error";
    return error ? *error : none;
}

TEST(OverlayProtocolFraming, LineLengthBoundaries) {
    const IoError too_large{IoErrorKind::invalid_data, std::string(kFrameTooLarge)};
    struct Row {
        const char* what;
        std::string stream;
        bool accepted;
    };
    // The limit applies to the raw line of 65,537 bytes, line end included and before a CR is
    // trimmed. So 65,535 + CR + LF just fits, 65,536 + CR + LF is one byte over, and a tail
    // without a line feed may use all 65,537 bytes for JSON.
    const std::vector<Row> rows = {
        {"65,536 bytes of JSON and LF", shutdown_of_size(65'536) + "\n", true},
        {"65,535 bytes of JSON, CR and LF", shutdown_of_size(65'535) + "\r\n", true},
        {"65,536 bytes of JSON, CR and LF: the CR counts", shutdown_of_size(65'536) + "\r\n", false},
        {"65,537 bytes of JSON and LF", shutdown_of_size(65'537) + "\n", false},
        {"a tail of 65,537 bytes at the end of the stream", shutdown_of_size(65'537), true},
        {"a tail of 65,538 bytes at the end of the stream", shutdown_of_size(65'538), false},
    };
    for (const Row& row : rows) {
        // The verdict must not depend on how the bytes are cut up. A 1,000-byte buffer does not
        // divide the limit evenly, 65,537 holds exactly the longest accepted line, and 100,000
        // takes in each of these streams with a single read.
        for (std::size_t buffer : {std::size_t{8'192}, std::size_t{1'000}, std::size_t{65'537}, std::size_t{100'000}}) {
            SCOPED_TRACE(testing::Message() << row.what << ", buffer " << buffer);
            ScriptedSource source({ScriptedSource::data(row.stream), ScriptedSource::end()});
            FrameReader reader(source, buffer);
            auto first = read_parent_command_frame(reader);
            if (row.accepted) {
                ASSERT_TRUE(std::holds_alternative<ParentCommand>(first)) << expect_error(first).text;
                EXPECT_EQ(std::get<ParentCommand>(first), ParentCommand(ParentCommand::Shutdown{}));
                // The accepted line must be consumed completely, with no leftover byte that would
                // be taken for another frame.
                EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_parent_command_frame(reader)));
            } else {
                EXPECT_EQ(expect_error(first), too_large);
            }
            EXPECT_FALSE(source.would_block);
        }
    }
}

TEST(OverlayProtocolFraming, LongLineIsRefusedOnceTooManyBytesAreSeen) {
    // 65,538 bytes without a line feed, and then the peer sends nothing more: the read must not wait.
    ScriptedSource exact({ScriptedSource::data(std::string(65'538, 'x'))});
    // Eight default reads of 8,192 bytes give 65,536, still within the limit; the ninth brings the
    // last two and makes 65,538. The script has no end() chunk, so a tenth read would set
    // would_block.
    FrameReader exact_reader(exact);
    EXPECT_EQ(expect_error(read_parent_command_frame(exact_reader)).text, kFrameTooLarge);
    EXPECT_FALSE(exact.would_block);

    // 100,000 bytes: refused after at most the reads that pass the limit, not at its end.
    ScriptedSource long_line({ScriptedSource::data(std::string(100'000, 'x'))});
    FrameReader long_reader(long_line);
    EXPECT_EQ(expect_error(read_parent_command_frame(long_reader)).text, kFrameTooLarge);
    EXPECT_FALSE(long_line.would_block);
    // Eight reads see 65,536 bytes, which could still be followed by a line feed; the ninth
    // reaches 73,728 and settles it. The remaining 26,272 bytes are never asked for.
    EXPECT_EQ(long_line.reads, 9) << "8,192-byte reads until more than 65,537 bytes were seen";
}

TEST(OverlayProtocolFraming, LongLineOnAPipeIsRefusedWhileTheWriterStaysOpen) {
    // The writer meets a closed pipe at the end; like our processes, take that as an error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Writing needs its own thread: a Linux pipe holds 65,536 bytes by default, so 100,000 bytes
    // block the writer until someone reads.
    std::thread writer([fd = fds[1]] {
        std::string line(100'000, 'x');
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n <= 0) return;  // the reader closed its end
            done += static_cast<std::size_t>(n);
        }
    });
    FdSource source(fds[0]);
    FrameReader reader(source);
    // The async policy forces a separate thread. A deferred call would not start during wait_for,
    // and the wait would never report it as ready.
    auto result = std::async(std::launch::async, [&] { return read_parent_command_frame(reader); });
    bool finished = result.wait_for(5s) == std::future_status::ready;
    ::close(fds[1]);  // frees a reader that is (wrongly) still waiting for the line feed
    // Waits until the reader is done with the read end, which is closed next. That close in turn
    // makes a writer still blocked on a full pipe fail, so the join below can finish.
    auto read = result.get();
    ::close(fds[0]);
    writer.join();
    // Checked only after the join, because ASSERT returns from the test and destroying a thread
    // that is still joinable terminates the process.
    ASSERT_TRUE(finished) << "the read waited for the line feed";
    EXPECT_EQ(expect_error(read).text, kFrameTooLarge);
}

TEST(OverlayProtocolFraming, LineEnds) {
    const std::string ping = R"({"type":"ping","sequence":5})";
    struct Row {
        const char* what;
        std::string stream;
        std::string_view outcome;  // "ping", "end" or a refusal text
    };
    // Exactly one CR directly before the line feed belongs to the line end; any other CR reaches
    // the decoder. The columns prove it: the CR inside the string is byte 35 of its line, and the
    // tail of two CRs is reported at column 2, so neither was trimmed. An empty line counts as a
    // frame and fails to decode.
    const std::vector<Row> rows = {
        {"LF", ping + "\n", "ping"},
        {"CR LF", ping + "\r\n", "ping"},
        {"CR CR LF keeps one CR, which reads as white space", ping + "\r\r\n", "ping"},
        {"a tail at the end of the stream, untrimmed", ping + "\r", "ping"},
        {"an empty line is not skipped", "\n" + ping + "\n", "EOF while parsing a value at line 1 column 0"},
        {"a line of one CR", "\r\n", "EOF while parsing a value at line 1 column 0"},
        {"a CR inside a line is the decoder's",
         R"({"type":"ping","sequence":5,"a":"x)"
         "\r"
         R"("})"
         "\n",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 35"},
        {"a CR before the end of a tail stays", "\r\r", "EOF while parsing a value at line 1 column 2"},
        {"no bytes at all", "", "end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // For the row without bytes the data chunk is itself empty and already acts as the end.
        ScriptedSource source({ScriptedSource::data(row.stream), ScriptedSource::end()});
        FrameReader reader(source);
        auto read = read_parent_command_frame(reader);
        if (row.outcome == "ping") {
            ASSERT_TRUE(std::holds_alternative<ParentCommand>(read)) << expect_error(read).text;
            EXPECT_EQ(std::get<ParentCommand>(read), ParentCommand(ParentCommand::Ping{5}));
        } else if (row.outcome == "end") {
            EXPECT_TRUE(std::holds_alternative<EndOfStream>(read));
        } else {
            EXPECT_EQ(expect_error(read), (IoError{IoErrorKind::invalid_data, std::string(row.outcome)}));
        }
    }
}

TEST(OverlayProtocolFraming, FramesComeOutOneByOneHoweverTheyArrive) {
    // The frames differ in layout as well as in line end: an object, an array with the tag first,
    // an object with its keys reversed, and a tail that only the end of the stream completes.
    const std::string stream = R"({"type":"ping","sequence":1})"
                               "\n"
                               R"(["ping",2])"
                               "\r\n"
                               R"({"sequence":3,"type":"ping"})"
                               "\n"
                               R"({"type":"shutdown"})";  // a tail without a line feed
    const std::vector<ParentCommand> expected = {ParentCommand::Ping{1}, ParentCommand::Ping{2}, ParentCommand::Ping{3},
                                                 ParentCommand::Shutdown{}};
    struct Way {
        const char* what;
        std::size_t per_read;
        std::size_t buffer;
    };
    // The second and third ways make the source give less than asked, the last two make the reader
    // ask for less. Either way a frame has to be put together from several reads, and bytes
    // belonging to the next one must be kept.
    for (const Way& way : std::vector<Way>{{"all in one read", SIZE_MAX, 8'192},
                                           {"one byte per read", 1, 8'192},
                                           {"three bytes per read", 3, 8'192},
                                           {"a one-byte buffer", SIZE_MAX, 1},
                                           {"a buffer smaller than a frame", SIZE_MAX, 7}}) {
        SCOPED_TRACE(way.what);
        ScriptedSource source({ScriptedSource::data(stream), ScriptedSource::end()}, way.per_read);
        FrameReader reader(source, way.buffer);
        auto reads = read_all<ParentCommand>(reader, read_parent_command_frame);
        ASSERT_EQ(reads.size(), expected.size() + 1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // ASSERT rather than EXPECT, since std::get on the wrong alternative would throw.
            ASSERT_TRUE(std::holds_alternative<ParentCommand>(reads[i])) << i;
            EXPECT_EQ(std::get<ParentCommand>(reads[i]), expected[i]) << i;
        }
        EXPECT_TRUE(std::holds_alternative<EndOfStream>(reads.back()));
        EXPECT_FALSE(source.would_block);
    }
}

TEST(OverlayProtocolFraming, TwoFramesInOneReadNeedOneRead) {
    // There is no end() chunk, so the second frame has to come from bytes the reader kept; going
    // back to the source would fail and set would_block.
    ScriptedSource source({ScriptedSource::data("{\"type\":\"pong\",\"sequence\":7}\n{\"type\":\"ready\"}\n")});
    FrameReader reader(source);
    auto first = read_host_event_frame(reader);
    auto second = read_host_event_frame(reader);
    ASSERT_TRUE(std::holds_alternative<HostEvent>(first));
    ASSERT_TRUE(std::holds_alternative<HostEvent>(second));
    EXPECT_EQ(std::get<HostEvent>(first), HostEvent(HostEvent::Pong{7}));
    EXPECT_EQ(std::get<HostEvent>(second), HostEvent(HostEvent::Ready{}));
    EXPECT_EQ(source.reads, 1);
    EXPECT_FALSE(source.would_block);
}

TEST(OverlayProtocolFraming, EndOfStreamAndStreamErrors) {
    // The stream ends right after a line feed: the next call is the end, and stays so.
    ScriptedSource ended({ScriptedSource::data("{\"type\":\"shutdown\"}\n"), ScriptedSource::end()});
    FrameReader ended_reader(ended);
    EXPECT_TRUE(std::holds_alternative<ParentCommand>(read_parent_command_frame(ended_reader)));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_parent_command_frame(ended_reader)));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(read_parent_command_frame(ended_reader)));

    // A stream error mid-line comes back unchanged, not as the end of the stream.
    const IoError broken{IoErrorKind::os, "Input/output error (os error 5)", 5};
    ScriptedSource failing({ScriptedSource::data("{\"type\":\"shu"), ScriptedSource::fail(broken)});
    FrameReader failing_reader(failing);
    // The 12 bytes received before the error must not be decoded as a tail; that is reserved for a
    // proper end of the stream.
    EXPECT_EQ(expect_error(read_parent_command_frame(failing_reader)), broken);

    // A line that does not decode is invalid data with the decoder's text.
    ScriptedSource bad({ScriptedSource::data("{\"type\":\"Ping\"}\n")});
    FrameReader bad_reader(bad);
    // auto makes a copy here, which is needed because the read result is a temporary that is gone
    // after this statement.
    auto refused = expect_error(read_parent_command_frame(bad_reader));
    EXPECT_EQ(refused.kind, IoErrorKind::invalid_data);
    // rfind with position 0 can only match at the start, so this is a prefix check. It leaves the
    // rest of the variant list open, so new commands after the first do not break the test.
    // Variant names are case-sensitive: "ping" decodes, "Ping" does not.
    EXPECT_EQ(refused.text.rfind("unknown variant `Ping`, expected one of `initialize`", 0), 0u) << refused.text;
}

TEST(OverlayProtocolFraming, WriterSizeLimit) {
    // 65,536 bytes are sent and read back; 65,537 are refused and nothing reaches the stream.
    RecordingSink sink;
    HostEvent largest = error_of_size(65'536);
    ASSERT_TRUE(write_host_event_frame(sink, largest).ok());
    // The 65,536 bytes of JSON plus the line feed, which is exactly the longest line the reader
    // accepts. Reading it back below shows that the two limits agree.
    EXPECT_EQ(sink.bytes.size(), 65'537u);
    ScriptedSource source({ScriptedSource::data(sink.bytes), ScriptedSource::end()});
    FrameReader reader(source);
    auto read = read_host_event_frame(reader);
    ASSERT_TRUE(std::holds_alternative<HostEvent>(read));
    EXPECT_EQ(std::get<HostEvent>(read), largest);

    RecordingSink refused_sink;
    auto refused = write_host_event_frame(refused_sink, error_of_size(65'537));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (IoError{IoErrorKind::invalid_data, std::string(kFrameTooLarge)}));
    // The size has to be checked before the first write, since a partly sent frame could not be
    // taken back.
    EXPECT_TRUE(refused_sink.ops.empty()) << "nothing written, nothing flushed";

    RecordingSink parent_sink;
    // The string alone fills the limit, so the field names and quotes around it are enough to push
    // the JSON over.
    auto parent =
        write_parent_command_frame(parent_sink, ParentCommand::Initialize{1, std::string(65'536, 'e'), "token"});
    ASSERT_FALSE(parent.ok());
    EXPECT_EQ(parent.error().text, kFrameTooLarge);
    EXPECT_TRUE(parent_sink.bytes.empty());
}

TEST(OverlayProtocolFraming, WriterRetriesAndReportsWriteFailures) {
    using Step = RecordingSink::Step;
    const std::string ping = R"({"type":"ping","sequence":9})";
    {
        SCOPED_TRACE("short writes and interruptions are carried through");
        RecordingSink sink;
        // The frame is 29 bytes with its line feed. The two accept_one steps take "{" and the
        // quote after it, each following an interruption that must be retried from the same
        // position, and accept takes the other 27. The last interrupt stays unused because nothing
        // is left to write.
        sink.steps = {Step::interrupt,  Step::accept_one, Step::interrupt,
                      Step::accept_one, Step::accept,     Step::interrupt};
        ASSERT_TRUE(write_parent_command_frame(sink, ParentCommand::Ping{9}).ok());
        EXPECT_EQ(sink.bytes, ping + "\n");
    }
    {
        SCOPED_TRACE("a write that takes nothing");
        RecordingSink sink;
        // A result of zero bytes is neither progress nor an error. It must end the frame with
        // write_zero, as retrying could loop forever.
        sink.steps = {Step::accept_one, Step::accept_nothing};
        auto written = write_parent_command_frame(sink, ParentCommand::Ping{9});
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), (IoError{IoErrorKind::write_zero, "failed to write whole buffer"}));
        EXPECT_EQ(sink.bytes, "{") << "what was written stays written";
    }
    {
        SCOPED_TRACE("a failure after a short write");
        RecordingSink sink;
        // Unlike an interruption, this error is not retried; it comes back unchanged, even though
        // the peer may already have part of the frame.
        sink.steps = {Step::accept_one, Step::fail};
        auto written = write_parent_command_frame(sink, ParentCommand::Ping{9});
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error(), (IoError{IoErrorKind::os, "Broken pipe (os error 32)", 32}));
        EXPECT_EQ(sink.bytes, "{");
    }
}

TEST(OverlayProtocolFraming, AFrameIsOneWriteAndOnlyHostEventsAreFlushed) {
    // One write per frame: the peer's reader wakes once for it.
    RecordingSink parent;
    ASSERT_TRUE(write_parent_command_frame(parent, ParentCommand::Shutdown{}).ok());
    EXPECT_EQ(parent.ops, (std::vector<std::string>{"write"}));
    EXPECT_EQ(parent.bytes, "{\"type\":\"shutdown\"}\n");

    RecordingSink host;
    ASSERT_TRUE(write_host_event_frame(host, HostEvent::Ready{}).ok());
    EXPECT_EQ(host.ops, (std::vector<std::string>{"write", "flush"}));
    EXPECT_EQ(host.bytes, "{\"type\":\"ready\"}\n");

    RecordingSink failing;
    // The write itself succeeds here, so the error can only come from the flush, and the writer
    // must pass it on rather than report success.
    failing.flush_error = IoError{IoErrorKind::os, "No space left on device (os error 28)", 28};
    auto flushed = write_host_event_frame(failing, HostEvent::Ready{});
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error(), *failing.flush_error);
}

TEST(OverlayProtocolFraming, PipesCarryFramesBothWays) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FdSink sink(fds[1]);
    FdSource source(fds[0]);
    ASSERT_TRUE(write_host_event_frame(sink, HostEvent::Booted{1, 4321}).ok());
    // The line feed in the message must be escaped in the JSON; sent raw, it would cut the frame
    // in two. Both frames are small enough for the pipe's buffer, so writing them before anyone
    // reads does not block.
    ASSERT_TRUE(write_host_event_frame(sink, HostEvent::Error{"a\nb", false}).ok());
    ::close(fds[1]);
    // The write end has to be closed by now: read_all continues until something other than a
    // message arrives, and on a pipe with an open writer that last read would wait forever.
    FrameReader reader(source);
    auto reads = read_all<HostEvent>(reader, read_host_event_frame);
    ::close(fds[0]);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(std::get<HostEvent>(reads[0]), HostEvent(HostEvent::Booted{1, 4321}));
    EXPECT_EQ(std::get<HostEvent>(reads[1]), HostEvent(HostEvent::Error{"a\nb", false}));
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(reads[2])) << "a closed writer is the end of the stream";
}

TEST(OverlayProtocolFraming, WritingToAClosedPipeIsAnError) {
    // Our processes ignore SIGPIPE, so that a dead peer is an error and not the writer's death.
    struct sigaction ignore {
    }, previous{};
    // How a signal is handled applies to the whole process, so the previous setting is kept and
    // put back once the write is done.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    FdSink sink(fds[1]);
    auto written = write_parent_command_frame(sink, ParentCommand::Shutdown{});
    ::close(fds[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    // Checked after the descriptor is closed and the signal setting restored, because a failing
    // ASSERT leaves the test at once and would skip both.
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), (IoError{IoErrorKind::os, "Broken pipe (os error 32)", 32}));
}

}  // namespace
}  // namespace quellix::overlay::protocol
