#include "tools/tqnode/callers/telnet_line.h"

namespace tqnode {
namespace {

// What the server offers and accepts: it echoes and suppresses go-ahead,
// speaks binary both ways and asks for the terminal type.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

TelnetLine::TelnetLine(TerminalSetting setting) : setting_(setting), profile_(ChooseProfile(setting, "")) {
    telnet_ = telnet_init(kOptions, &TelnetLine::Handler, 0, this);
}

TelnetLine::~TelnetLine() {
    if (telnet_) telnet_free(telnet_);
}

void TelnetLine::Start() {
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
}

void TelnetLine::StartHandedOver() {
    if (setting_.terminal != TerminalKind::Auto) return;
    // The client agreed to tell its terminal type when the other BBS asked:
    // libtelnet is told so as if the client had said it to us (its answer
    // kept back: the client holds the option already, and a second DO would
    // go unanswered, as every repeated negotiation does). A client that was
    // never asked ignores the request; the probe then answers for it.
    const char willTtype[] = {static_cast<char>(TELNET_IAC), static_cast<char>(TELNET_WILL),
                              static_cast<char>(TELNET_TELOPT_TTYPE)};
    takingOver_ = true;
    telnet_recv(telnet_, willTtype, sizeof willTtype);
    takingOver_ = false;
    telnet_ttype_send(telnet_);
    ttypeAsked_ = true;
    Probe();
}

void TelnetLine::Probe() {
    if (setting_.terminal != TerminalKind::Auto || probe_.Found() || probe_.Pending()) return;
    std::string_view question = TerminalProbe::Question();
    telnet_send(telnet_, question.data(), question.size());
    probe_.Asked();
}

bool TelnetLine::AwaitingTerminalType() const {
    if (IsXtermClass(terminalType_) || IsBbsTerminal(terminalType_) || probe_.Found()) return false;
    return (ttypeAsked_ && terminalType_.empty() && !ttypeRefused_) || probe_.Pending();
}

void TelnetLine::ChooseAgain() {
    if (!locked_) profile_.Choose(ChooseProfile(setting_, terminalType_, probe_.Found()));
}

// libtelnet keeps a refusal of the DO it sent to itself: the WONT the
// client answers it with is looked for here, in the bytes as they come.
void TelnetLine::WatchForRefusal(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        switch (scan_) {
        case Scan::kData:
            if (b == TELNET_IAC) scan_ = Scan::kIac;
            break;
        case Scan::kIac:  // IAC IAC is a data byte; IAC WONT names an option next
            scan_ = b == TELNET_WONT ? Scan::kWont : Scan::kData;
            break;
        case Scan::kWont:
            scan_ = Scan::kData;
            if (b == TELNET_TELOPT_TTYPE && !ttypeRefused_) {
                ttypeRefused_ = true;
                Probe();  // no type to be had: the terminal itself is asked
            }
            break;
        }
    }
}

bool TelnetLine::Receive(const uint8_t* bytes, size_t count, std::string& typed) {
    WatchForRefusal(bytes, count);
    typed_ = &typed;
    telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), count);
    typed_ = nullptr;
    return !failed_;
}

void TelnetLine::Send(const std::string& cp437) {
    std::string text;
    profile_.ToCaller(cp437, text);
    telnet_send(telnet_, text.data(), text.size());
}

void TelnetLine::OnData(const char* buffer, size_t size) {
    std::string kept;  // without the probe's answer
    const bool wasPending = probe_.Pending();
    probe_.Filter(std::string_view(buffer, size), kept);
    if (wasPending && probe_.Found()) ChooseAgain();
    for (size_t i = 0; i < kept.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(kept[i]);
        if (afterCr_ && (b == '\n' || b == 0)) {  // the rest of an Enter
            afterCr_ = false;
            continue;
        }
        afterCr_ = b == '\r';
        profile_.FromCaller(std::string_view(kept.data() + i, 1), *typed_);
    }
}

void TelnetLine::Handler(telnet_t* telnet, telnet_event_t* event, void* user) {
    auto* self = static_cast<TelnetLine*>(user);
    switch (event->type) {
    case TELNET_EV_DATA:
        if (self->typed_) self->OnData(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_SEND:
        if (!self->takingOver_) self->output_.append(event->data.buffer, event->data.size);
        break;
    case TELNET_EV_WILL:
        if (event->neg.telopt == TELNET_TELOPT_TTYPE && !self->takingOver_) {
            telnet_ttype_send(telnet);
            self->ttypeAsked_ = true;
        }
        break;
    case TELNET_EV_TTYPE:
        if (event->ttype.cmd == TELNET_TTYPE_IS && event->ttype.name) {
            self->terminalType_ = event->ttype.name;
            // A type that names neither kind ("ANSI", "UNKNOWN"): the
            // terminal's answer to the probe decides.
            if (!IsXtermClass(self->terminalType_) && !IsBbsTerminal(self->terminalType_)) self->Probe();
            self->ChooseAgain();
        }
        break;
    case TELNET_EV_ERROR:
        self->failed_ = true;
        break;
    default:
        break;
    }
}

}  // namespace tqnode
