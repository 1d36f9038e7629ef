// Declarations for the macOS compile check only (see tools/macos-sdk/README.md): the AppKit
// classes, properties and constants platform/mac/ uses, from Apple's developer documentation
// (developer.apple.com/documentation/appkit). Each block names the Apple header.
#pragma once

#include <ApplicationServices/ApplicationServices.h>
#include <Foundation/Foundation.h>
#include <sys/types.h>  // pid_t

#ifdef __OBJC__

#pragma clang assume_nonnull begin

// ---- NSRunningApplication.h ---------------------------------------------------------------
// NSApplication.ActivationOptions: ignoring other apps is 1 << 1 (value on the
// NSApplicationActivationOptions listing of learn.microsoft.com), documented as available from
// macOS 10.6 to 14.0: deprecated in 14, with no effect there.
typedef NSUInteger NSApplicationActivationOptions;
enum : NSUInteger {
    NSApplicationActivateIgnoringOtherApps __attribute__((availability(macos, introduced = 10.6, deprecated = 14.0))) =
        1 << 1,
};

// NSApplication.ActivationPolicy: regular 0, accessory 1, prohibited 2 (handed on as a number).
enum NSApplicationActivationPolicy : NSInteger {};

@interface NSRunningApplication : NSObject
@property(readonly, getter=isActive) BOOL active;
@property(readonly) NSApplicationActivationPolicy activationPolicy;
@property(nullable, readonly, copy) NSString* localizedName;
@property(nullable, readonly, copy) NSString* bundleIdentifier;
@property(nullable, readonly, copy) NSURL* bundleURL;
@property(nullable, readonly, copy) NSURL* executableURL;
@property(readonly) pid_t processIdentifier;
- (BOOL)hide;
- (BOOL)activateWithOptions:(NSApplicationActivationOptions)options;
- (BOOL)terminate;
- (BOOL)forceTerminate;
+ (nullable instancetype)runningApplicationWithProcessIdentifier:(pid_t)pid;
@end

// ---- NSWorkspace.h ------------------------------------------------------------------------
@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
@property(readonly, copy) NSArray<NSRunningApplication*>* runningApplications;
@end

// ---- NSEvent.h ----------------------------------------------------------------------------
// NSEvent.EventType.systemDefined is 14 (NX_SYSDEFINED, the Quartz type of the same event;
// Apple's page shows no value, confirmed on the NSEventType listing of docs.rs rust-macios);
// NSEvent.EventSubtype is a short.
enum NSEventType : NSUInteger { NSEventTypeSystemDefined = 14 };
enum NSEventSubtype : short {};

@interface NSEvent : NSObject
@property(readonly) NSEventType type;
// Valid only for mouse, AppKit-defined, system-defined and application-defined events; AppKit
// raises for any other type.
@property(readonly) NSEventSubtype subtype;
@property(readonly) NSInteger data1;
+ (nullable NSEvent*)eventWithCGEvent:(CGEventRef)cgEvent;
@end

// ---- NSPasteboard.h -----------------------------------------------------------------------
@interface NSPasteboard : NSObject
// The shared pasteboard for general content (Swift: NSPasteboard.general).
@property(class, readonly, strong) NSPasteboard* generalPasteboard;
// Clears the existing contents, preparing for new ones; returns the receiver's change count
// (macOS 10.6 and later).
- (NSInteger)clearContents;
@end

#pragma clang assume_nonnull end

#endif  // __OBJC__
