/* For OpenSSL's cross-build only: the one call its random seeding makes, declared as Apple's
 * CommonRandom.h declares it (macOS 10.10 and later). libSystem exports it, and Zig's stub of
 * libSystem lists it, so nothing more is linked. */
#ifndef QH_CROSS_COMMONRANDOM_H
#define QH_CROSS_COMMONRANDOM_H
#include <stddef.h>
#include <CommonCrypto/CommonCryptoError.h>
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void* bytes, size_t count);
#endif
