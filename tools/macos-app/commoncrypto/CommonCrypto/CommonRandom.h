/* The system's random source that OpenSSL seeds from on the Mac, exported by libSystem since
   macOS 10.10: fills `bytes` with `count` random bytes, returning kCCSuccess. */
#ifndef QUORVANE_COMMONCRYPTO_RANDOM_H
#define QUORVANE_COMMONCRYPTO_RANDOM_H
#include <stddef.h>
#include "CommonCryptoError.h"
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
#endif
