// Telnet on a COM port's byte stream (the ",telnet" option): the door's
// bytes go out with FFh doubled, the caller's come in with negotiation
// taken out. We offer to echo (when answering), suppress go-ahead and
// binary mode both ways; a BREAK maps to a received break and back; the NUL
// after a CR is dropped while the caller is not in binary mode.
#pragma once

#include <cstddef>
#include <cstdint>

struct telnet_t;
union telnet_event_t;

namespace hostpc::serial {

class TelnetCodec {
public:
    // Where the codec's results go.
    class Peer {
    public:
        virtual ~Peer() = default;
        virtual void TelnetData(uint8_t byte) = 0;                    // a byte the caller sent
        virtual void TelnetBreak() = 0;                               // the caller's BREAK
        virtual void TelnetSend(const char* bytes, size_t size) = 0;  // bytes for the wire
    };

    // `server`: we answered the call (and so offer to echo).
    TelnetCodec(Peer& peer, bool server);
    ~TelnetCodec();
    TelnetCodec(const TelnetCodec&) = delete;
    TelnetCodec& operator=(const TelnetCodec&) = delete;

    // False when the library could not be set up (the line then stays raw).
    bool Ok() const { return telnet_ != nullptr; }
    // Bytes from the wire. False after a protocol error: the caller is dropped.
    bool Receive(const char* bytes, size_t size);
    void SendData(uint8_t byte);
    void SendBreak();

private:
    static void Event(telnet_t* telnet, telnet_event_t* event, void* context);

    Peer& peer_;
    telnet_t* telnet_ = nullptr;
    bool remoteBinary_ = false;
    bool lastWasCr_ = false;
    bool failed_ = false;
};

}  // namespace hostpc::serial
