/* For OpenSSL's cross-build only (its random seeding includes this header): the status type
 * and the one value it tests, as Apple's CommonCryptoError.h declares them. Zig carries the
 * macOS C library's headers but not CommonCrypto's; a build on a Mac uses the SDK's own. */
#ifndef QH_CROSS_COMMONCRYPTOERROR_H
#define QH_CROSS_COMMONCRYPTOERROR_H
#include <stdint.h>
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
#endif
