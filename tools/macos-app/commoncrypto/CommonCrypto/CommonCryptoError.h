/* The one status value OpenSSL's random seeding on the Mac compares against (libSystem's
   CommonCrypto; the header package the Mac app builds against carries no CommonCrypto headers). */
#ifndef QUORVANE_COMMONCRYPTO_ERROR_H
#define QUORVANE_COMMONCRYPTO_ERROR_H
#include <stdint.h>
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
#endif
