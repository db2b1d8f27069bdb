#include "tools/tqnode/callers/web_caller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tools/tqnode/base/wipe.h"
#include "tools/tqnode/callers/terminal_profile.h"

namespace tqnode {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

constexpr size_t kMaxMessage = 64 * 1024;  // the most one frame from the browser may carry
// What is read from the socket at a time, and taken from Beast at a time: a
// message is handed on in pieces as it comes, never gathered whole, so that
// one read's typing (and its echo) is as much as a telnet caller's.
constexpr size_t kReadChunk = 4096;
// Room kept for the next write; a bigger one is given back once written, so
// that a connection holds its waiting output once (in the wire's buffer), not
// also in the rooms it passed through.
constexpr size_t kKeptWriteRoom = 1024;

}  // namespace

// The stream under Beast's WebSocket: bytes the socket gave us wait in
// `input` for Beast's reads, and Beast's writes land in `output` for Flush.
// Nothing here blocks or touches the socket. Completions are posted to the
// connection's io_context, which Read and Send run until nothing is left.
class WireBuffer {
public:
    using executor_type = asio::io_context::executor_type;

    explicit WireBuffer(asio::io_context& io) : io_(io) {}

    executor_type get_executor() noexcept { return io_.get_executor(); }

    std::string input;   // from the browser, not yet taken by Beast
    std::string output;  // for the browser, not yet written to the socket
    bool ended = false;  // the browser closed its side: reads end with eof

    // More bytes arrived (or the end): a waiting read gets them now.
    void Arrived() {
        if (pending_) {
            std::unique_ptr<PendingRead> read = std::move(pending_);
            read->Fulfil(*this);
        }
    }

    // The room a waiting read is to fill holds what earlier reads left
    // there (Beast unmasks the browser's frames in its own read buffer): it
    // is wiped, since it may have held a password.
    void WipeWaitingRoom() {
        if (pending_) pending_->WipeRoom();
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, size_t)>(
            [this](auto completion, const MutableBuffers& into) {
                auto read = std::make_unique<PendingReadOf<MutableBuffers, decltype(completion)>>(into, std::move(completion));
                if (!input.empty() || ended) read->Fulfil(*this);
                else pending_ = std::move(read);
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(error_code, size_t)>(
            [this](auto completion, const ConstBuffers& from) {
                size_t size = asio::buffer_size(from);
                size_t at = output.size();
                output.resize(at + size);
                asio::buffer_copy(asio::buffer(&output[at], size), from);
                asio::post(io_, beast::bind_front_handler(std::move(completion), error_code{}, size));
            },
            handler, buffers);
    }

private:
    struct PendingRead {
        virtual ~PendingRead() = default;
        virtual void Fulfil(WireBuffer& wire) = 0;
        virtual void WipeRoom() = 0;
    };

    template <class MutableBuffers, class Completion>
    struct PendingReadOf : PendingRead {
        PendingReadOf(const MutableBuffers& b, Completion&& c) : buffers(b), completion(std::move(c)) {}
        void WipeRoom() override {
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::mutable_buffer room = *it;
                WipeBytes(room.data(), room.size());
            }
        }
        void Fulfil(WireBuffer& wire) override {
            size_t n = asio::buffer_copy(buffers, asio::buffer(wire.input));
            EraseWiping(wire.input, n);
            error_code ec = n == 0 && wire.ended ? error_code(asio::error::eof) : error_code{};
            asio::post(wire.io_, beast::bind_front_handler(std::move(completion), ec, n));
        }
        MutableBuffers buffers;
        Completion completion;
    };

    asio::io_context& io_;
    std::unique_ptr<PendingRead> pending_;
};

// Beast finds these for the close handshake and a timed-out or failed
// stream: the socket itself is the server's to close.
void beast_close_socket(WireBuffer& wire) { wire.ended = true; }

void teardown(beast::role_type, WireBuffer& wire, error_code& ec) {
    wire.ended = true;
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, WireBuffer& wire, Handler&& handler) {
    wire.ended = true;
    asio::post(wire.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// The WebSocket of one caller: the handshake, then one read always waiting
// for the next piece of the browser's messages and one write at a time of
// what the door sent.
class WebSocketSession {
public:
    WebSocketSession(const std::string& request, const std::string& early)
        : ws_(io_), profile_({TerminalKind::Xterm, Charset::Utf8}) {
        ws_.binary(true);
        ws_.read_message_max(kMaxMessage);
        ws_.next_layer().input = early;
        ws_.async_accept(asio::buffer(request), [this](error_code ec) {
            if (ec) {
                failed_ = true;
                return;
            }
            open_ = true;
            ReadNext();
            WriteNext();
        });
        Run();
    }

    ~WebSocketSession() { ws_.next_layer().WipeWaitingRoom(); }

    // Bytes from the socket (empty and `ended`: the browser closed it).
    // Returns false once the WebSocket has ended.
    bool Received(const char* bytes, size_t count, bool ended, std::string& typed) {
        WireBuffer& wire = ws_.next_layer();
        wire.input.append(bytes, count);
        wire.ended = wire.ended || ended;
        typed_ = &typed;
        wire.Arrived();
        Run();
        typed_ = nullptr;
        wire.WipeWaitingRoom();
        return !failed_;
    }

    void Send(const std::string& cp437) {
        profile_.ToCaller(cp437, queued_);
        WriteNext();
        Run();
    }

    // A close frame for a browser still there, as the last thing written.
    void Close() {
        if (!open_ || failed_) return;
        open_ = false;
        ws_.async_close(websocket::close_code::normal, [](error_code) {});
        Run();
    }

    void ForDoor() { profile_.ForDoor(); }
    std::string& Output() { return ws_.next_layer().output; }
    size_t Pending() const { return ws_.next_layer().output.size() + queued_.size() + writing_.size(); }
    bool Failed() const { return failed_; }
    bool Open() const { return open_; }

private:
    void Run() {
        io_.restart();
        io_.poll();
    }

    void ReadNext() {
        ws_.async_read_some(asio::buffer(piece_), [this](error_code ec, size_t size) {
            if (ec) {  // closed by the browser, or a protocol error
                failed_ = true;
                open_ = false;
                return;
            }
            if (typed_) profile_.FromCaller(std::string_view(piece_.data(), size), *typed_);
            WipeBytes(piece_.data(), size);
            ReadNext();
        });
    }

    void WriteNext() {
        if (!open_ || !writing_.empty() || queued_.empty()) return;
        writing_.swap(queued_);
        ws_.async_write(asio::buffer(writing_), [this](error_code ec, size_t) {
            writing_.clear();
            if (writing_.capacity() > kKeptWriteRoom) std::string().swap(writing_);
            if (ec) {
                failed_ = true;
                return;
            }
            WriteNext();
        });
    }

    asio::io_context io_{1};
    websocket::stream<WireBuffer> ws_;
    TerminalProfile profile_;
    std::array<char, kReadChunk> piece_{};  // what a read of a message's piece fills
    std::string queued_;   // for the browser, waiting for the write in progress
    std::string writing_;  // the message being written
    std::string* typed_ = nullptr;  // where a message read during Received goes
    bool open_ = false;
    bool failed_ = false;
};

WebCaller::WebCaller(std::unique_ptr<WebWire> wire, const std::string& request, const std::string& early)
    : wire_(std::move(wire)), session_(std::make_unique<WebSocketSession>(request, early)) {}

WebCaller::~WebCaller() { Close(); }

bool WebCaller::Accepted() const { return session_->Open(); }

CallerConnection::ReadResult WebCaller::Read(std::string& typed) {
    char buffer[kReadChunk];
    ssize_t n = wire_->Receive(buffer, sizeof buffer);
    if (n == WebWire::kAgain) return ReadResult::Nothing;
    if (n < 0) return ReadResult::Gone;
    bool going = session_->Received(buffer, static_cast<size_t>(n), n == 0, typed);
    WipeBytes(buffer, static_cast<size_t>(n));  // it may have been a password
    if (!going) return ReadResult::Gone;
    return n == 0 ? ReadResult::Gone : ReadResult::Data;
}

void WebCaller::Send(const std::string& cp437) { session_->Send(cp437); }

void WebCaller::LockProfile() { session_->ForDoor(); }

size_t WebCaller::PendingOutput() const { return session_->Pending(); }

bool WebCaller::Flush() { return wire_->Fd() < 0 || wire_->SendQueued(session_->Output()); }

void WebCaller::Close() {
    if (wire_->Fd() < 0) return;
    // The close frame, if the browser is still there to read it; one try.
    session_->Close();
    std::string& out = session_->Output();
    if (!out.empty()) wire_->Send(out.data(), out.size());
    out.clear();
    wire_->Close();
}

}  // namespace tqnode
