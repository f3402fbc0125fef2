// BREVAN_ADDRESS_SANITIZER is defined where this file is built with AddressSanitizer,
// which GCC and clang announce in different ways.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BREVAN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVAN_ADDRESS_SANITIZER 1
#endif
#endif
