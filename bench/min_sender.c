/* The least a program can do to put a session on a paced TCP line: it
 * listens on 127.0.0.1 (any free port, printed on stderr as the door prints
 * its own), takes one caller, and sends the bytes of DATA at the times of
 * TIMES (one offset in microseconds per byte, counted from the caller's
 * arrival), at most one send a millisecond: whatever is due by then goes in
 * one send. Then it closes the connection. It computes nothing else, so its
 * CPU time is the floor the door's is compared with.
 *
 * Usage: min_sender DATA TIMES
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long NowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void SleepUntil(long long ns) {
    struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: min_sender DATA TIMES\n");
        return 2;
    }
    FILE* data = fopen(argv[1], "rb");
    FILE* times = fopen(argv[2], "r");
    if (!data || !times) {
        perror("open");
        return 2;
    }
    static unsigned char bytes[1 << 20];
    static long long offsetNs[1 << 20];
    size_t count = fread(bytes, 1, sizeof bytes, data);
    for (size_t i = 0; i < count; ++i) {
        long long us = 0;
        if (fscanf(times, "%lld", &us) != 1) {
            fprintf(stderr, "TIMES has fewer entries than DATA has bytes\n");
            return 2;
        }
        offsetNs[i] = us * 1000LL;
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("listen");
        return 2;
    }
    fprintf(stderr, "min_sender: waiting for a caller on 127.0.0.1:%d\n", ntohs(address.sin_port));
    fflush(stderr);
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) {
        perror("accept");
        return 2;
    }
    close(listener);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const long long start = NowNs();
    long long lastSend = -1000000000LL;
    size_t sent = 0;
    while (sent < count) {
        long long next = start + offsetNs[sent];
        if (next < lastSend + 1000000LL) next = lastSend + 1000000LL;
        SleepUntil(next);
        const long long now = NowNs();
        size_t end = sent;
        while (end < count && start + offsetNs[end] <= now) ++end;
        if (end == sent) continue;
        const ssize_t n = send(fd, bytes + sent, end - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
        lastSend = now;
    }
    close(fd);
    return sent == count ? 0 : 1;
}
