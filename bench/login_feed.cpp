// What one read typed at the name prompt costs the server's loop: the login
// dialogue fed a whole read (4096 bytes, as the server reads them) of
// Enters, without a guest so that each one asks for the name again, against
// a read of as many letters, and against a read of 256 Enters. The work must
// be linear in the read: an Enter in a full read costs what it costs in a
// short one (ratio 1), however many come after it.
//
// Prints the median time a read of each kind takes and the ratios; asserts
// nothing. Usage: login_feed [READS] [RUNS]
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tqnode/accounts/login.h"

namespace {

constexpr size_t kReadSize = 4096;  // what the server reads from a caller at once
constexpr size_t kShortRead = 256;

class NoAccounts : public tqnode::AccountLookup {
public:
    std::optional<tqnode::Account> FindAccount(const std::string&, std::string&) override { return std::nullopt; }
};

uint64_t HostNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Nanoseconds a read takes, the median of `reads` fresh dialogues each fed it once.
double MedianReadNs(const std::string& read, int reads) {
    NoAccounts accounts;
    std::vector<uint64_t> times;
    size_t said = 0;
    for (int i = 0; i < reads; ++i) {
        tqnode::LoginDialogue dialogue({false, false, 3}, accounts);
        std::string say;
        uint64_t start = HostNs();
        dialogue.Feed(read, say);
        times.push_back(HostNs() - start);
        said += say.size();
    }
    if (said == 0) std::printf("(nothing said)\n");  // keeps the work from being optimised away
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return static_cast<double>(times[times.size() / 2]);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int reads = argc > 1 ? std::atoi(argv[1]) : 200;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string letters(kReadSize, 'a'), enters(kReadSize, '\r'), fewEnters(kShortRead, '\r');
    std::vector<double> letterNs, enterNs, fewNs, againstLetters, perEnter;
    for (int run = 0; run < runs; ++run) {
        letterNs.push_back(MedianReadNs(letters, reads));
        enterNs.push_back(MedianReadNs(enters, reads));
        fewNs.push_back(MedianReadNs(fewEnters, reads));
        againstLetters.push_back(enterNs.back() / letterNs.back());
        perEnter.push_back((enterNs.back() / kReadSize) / (fewNs.back() / kShortRead));
    }
    std::printf("login prompt, one read (median of %d runs of %d reads): %zu letters %.1f us, %zu Enters %.1f us "
                "(%.1fx the letters), %zu Enters %.1f us; one Enter in a read of %zu against one in a read of %zu: "
                "%.2f (1 = linear)\n",
                runs, reads, kReadSize, Median(letterNs) / 1000, kReadSize, Median(enterNs) / 1000,
                Median(againstLetters), kShortRead, Median(fewNs) / 1000, kReadSize, kShortRead, Median(perEnter));
    return 0;
}
