"""What the server's password hashing can do at most, timed through
libsodium in the bench's own run: the baseline the login benches divide by.
ctypes lets go of the interpreter lock, so threads hash at once as the
server's own threads do, sharing the memory bus."""
import ctypes
import ctypes.util
import os
import statistics
import threading
import time

OPS, MEM = 2, 64 << 20  # the server's cost (tools/tqnode/accounts/password.h)
SODIUM = ctypes.CDLL(ctypes.util.find_library("sodium"))
if SODIUM.sodium_init() < 0:
    raise SystemExit("libsodium cannot start")


def server_hash_threads():
    """As many as the server starts for hashing."""
    return min(4, max(1, (os.cpu_count() or 1) // 2))


def one_hash(password=b"bench-password-1"):
    out = ctypes.create_string_buffer(128)
    rc = SODIUM.crypto_pwhash_str_alg(out, password, ctypes.c_ulonglong(len(password)),
                                      ctypes.c_ulonglong(OPS), ctypes.c_size_t(MEM), 2)  # 2: Argon2id 1.3
    if rc != 0:
        raise SystemExit("crypto_pwhash_str_alg failed")


def hash_seconds(samples=5):
    """One hash alone: its median time."""
    times = []
    for _ in range(samples):
        start = time.perf_counter()
        one_hash()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def hashes_per_second(threads, each=4):
    """`threads` hashing at once."""
    workers = [threading.Thread(target=lambda: [one_hash() for _ in range(each)]) for _ in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return threads * each / (time.perf_counter() - start)
