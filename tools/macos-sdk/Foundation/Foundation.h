// Declarations for the macOS compile check only (see tools/macos-sdk/README.md): the few
// Foundation classes, properties and functions platform/mac/ uses, from Apple's developer
// documentation (developer.apple.com/documentation/foundation). NSObject, BOOL and NSInteger
// come from the Objective-C runtime headers of the Darwin libc header cache.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __OBJC__
#import <objc/NSObject.h>

#pragma clang assume_nonnull begin

// ---- NSString.h ---------------------------------------------------------------------------
@interface NSString : NSObject
@property(readonly) NSUInteger length;
// The bytes live as long as the string: ARC keeps the receiver alive while they are used.
@property(nullable, readonly) const char* UTF8String __attribute__((objc_returns_inner_pointer));
@end

// ---- NSURL.h ------------------------------------------------------------------------------
@interface NSURL : NSObject
@property(nullable, readonly, copy) NSString* path;
@end

// ---- NSArray.h ----------------------------------------------------------------------------
@interface NSArray<__covariant ObjectType> : NSObject
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
@end

// ---- NSProcessInfo.h ----------------------------------------------------------------------
@interface NSProcessInfo : NSObject
@property(class, readonly, strong) NSProcessInfo* processInfo;
@property(readonly, copy) NSString* hostName;
@end

// ---- NSHost.h -----------------------------------------------------------------------------
@interface NSHost : NSObject
+ (instancetype)currentHost;
@property(nullable, readonly, copy) NSString* localizedName;
@end

// ---- NSPathUtilities.h --------------------------------------------------------------------
#ifdef __cplusplus
extern "C" {
#endif
NSString* NSUserName(void);
#ifdef __cplusplus
}
#endif

#pragma clang assume_nonnull end

#endif  // __OBJC__
