/* The part of Core Foundation the service calls, for the cross-build only: Zig carries the
 * macOS C library's headers but no framework. Each declaration is the one Apple documents and
 * its SDK's CFBase.h and CFString.h hold, for 64-bit macOS; a build on a Mac uses the SDK's
 * own headers, never these. CoreFoundation.tbd beside this folder lists the same functions,
 * so that the binary links against the framework every Mac has. */
#ifndef QH_CROSS_COREFOUNDATION_H
#define QH_CROSS_COREFOUNDATION_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef unsigned int UInt32;
typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef const struct __CFLocale* CFLocaleRef;
typedef UInt32 CFStringEncoding;
typedef CFOptionFlags CFStringCompareFlags;
typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFCompareCaseInsensitive = 1 };
typedef enum : CFIndex { kCFStringNormalizationFormD = 0, kCFStringNormalizationFormKD = 1, kCFStringNormalizationFormC = 2, kCFStringNormalizationFormKC = 3 } CFStringNormalizationForm;

void CFRelease(CFTypeRef cf);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength, CFStringRef theString);
void CFStringFold(CFMutableStringRef theString, CFStringCompareFlags theFlags, CFLocaleRef theLocale);
void CFStringNormalize(CFMutableStringRef theString, CFStringNormalizationForm theForm);
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen);

#ifdef __cplusplus
}
#endif

#endif
