/*
 * Wraps libtelnet for one connection. Received bytes and outgoing data both go into the library,
 * which answers by calling Event before the call returns; Event passes the results to the Peer.
 * The Peer must therefore be ready for TelnetSend as soon as the constructor runs.
 */
#include "platform/host/serial_line_telnet.h"

#include <libtelnet.h>

namespace hostpc::serial {

TelnetCodec::TelnetCodec(Peer& peer, bool server) : peer_(peer) {
    // For each option: what we agree to do, then what we let the far side do. We may echo, but
    // refuse to be echoed to. The table is static because the library keeps a pointer to it.
    static const telnet_telopt_t kOptions[] = {
        {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
        {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
        {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
        {-1, 0, 0},
    };
    telnet_ = telnet_init(kOptions, &TelnetCodec::Event, 0, this);
    if (!telnet_) return;
    // The door draws its own screen: we echo, go character at a time, 8-bit clean.
    if (server) telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
}

TelnetCodec::~TelnetCodec() {
    if (telnet_) telnet_free(telnet_);
}

// `failed_` is not reset, so after one protocol error each later call returns false too.
bool TelnetCodec::Receive(const char* bytes, size_t size) {
    telnet_recv(telnet_, bytes, size);
    return !failed_;
}

void TelnetCodec::SendData(uint8_t byte) { telnet_send(telnet_, reinterpret_cast<const char*>(&byte), 1); }

void TelnetCodec::SendBreak() { telnet_iac(telnet_, TELNET_BREAK); }

void TelnetCodec::Event(telnet_t*, telnet_event_t* event, void* context) {
    auto* self = static_cast<TelnetCodec*>(context);
    switch (event->type) {
    case TELNET_EV_DATA:
        for (size_t i = 0; i < event->data.size; ++i) {
            const uint8_t byte = static_cast<uint8_t>(event->data.buffer[i]);
            // Outside binary mode a CR is sent as CR NUL: the NUL is not a key.
            const bool padding = byte == 0 && self->lastWasCr_ && !self->remoteBinary_;
            // Kept between calls, so a CR that ends one read still matches a NUL that starts the
            // next. Outside binary mode CR NUL NUL delivers CR and one NUL.
            self->lastWasCr_ = byte == '\r';
            if (!padding) self->peer_.TelnetData(byte);
        }
        break;
    case TELNET_EV_SEND:
        self->peer_.TelnetSend(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_IAC:
        if (event->iac.cmd == TELNET_BREAK) self->peer_.TelnetBreak();
        break;
    case TELNET_EV_WILL:
        if (event->neg.telopt == TELNET_TELOPT_BINARY) self->remoteBinary_ = true;
        break;
    case TELNET_EV_WONT:
        if (event->neg.telopt == TELNET_TELOPT_BINARY) self->remoteBinary_ = false;
        break;
    case TELNET_EV_ERROR:
        self->failed_ = true;
        break;
    default:
        break;
    }
}

}  // namespace hostpc::serial
