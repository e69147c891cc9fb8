/*
 * The host plug-in interface of Brevindo, version 1.
 *
 * A plug-in is a shared library placed beside the program. At start-up the program loads
 * it and calls its registration export (for hotplex: HotplexRegisterWithRegistrar) once,
 * with a registrar made for that plug-in. Everything the plug-in may ask of the program
 * goes through the function table that the registrar points to, so a plug-in links
 * against nothing of the program and this header is all it needs (plus method_channel.h
 * for the message encoding).
 *
 * What the host offers:
 *   - a messenger: named channels carrying byte messages both ways. A message sent on a
 *     channel reaches the handler the other side set for that channel. Replies are
 *     optional: a sender passes a reply callback when it wants one.
 *   - top-level window-message delegates (Windows): a callback that sees every message of
 *     the program's top-level window before it is processed and may consume it.
 *   - descriptor watches (Linux and other Unix systems): a callback run when a file
 *     descriptor becomes readable, the counterpart of the window messages there.
 *   - ownership: an object handed to the registrar is destroyed with it, when the host
 *     shuts down.
 *   - a log line in the program's application log.
 *
 * Threads: every callback, handler and reply runs on the program's main thread, and the
 * plug-in must call the table from that thread only. Messages are delivered from the
 * event loop, never from inside the call that sent them.
 */
#ifndef BREVINDO_PLUGIN_API_H
#define BREVINDO_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BV_PLUGIN_API_VERSION 1

#if defined(_WIN32)
#define BV_PLUGIN_EXPORT __declspec(dllexport)
#else
#define BV_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

typedef struct BvRegistrar BvRegistrar;
typedef struct BvMessenger BvMessenger;
/* One pending reply of a received message; answer it exactly once with
 * messenger_send_response (an empty answer means "not implemented"). */
typedef struct BvResponseHandle BvResponseHandle;

typedef void (*BvMessageHandler)(BvMessenger* messenger, const uint8_t* message, size_t size, BvResponseHandle* response,
                                 void* user_data);
/* reply is NULL (size 0) when nobody handles the channel on the other side. */
typedef void (*BvReplyHandler)(const uint8_t* reply, size_t size, void* user_data);
/* Returns non-zero when it consumed the message; *result is then the window procedure's
 * result. Returning 0 lets the window process the message normally. */
typedef int (*BvWindowProcDelegate)(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t* result,
                                    void* user_data);
typedef void (*BvDescriptorCallback)(int descriptor, void* user_data);
typedef void (*BvDestroyFunction)(void* object);

enum BvLogLevel { BV_LOG_DEBUG = 0, BV_LOG_INFO = 1, BV_LOG_WARNING = 2, BV_LOG_ERROR = 3 };

typedef struct BvHostApi {
    uint32_t version; /* BV_PLUGIN_API_VERSION of the host */
    uint32_t size;    /* sizeof(BvHostApi) as the host was built; newer members come last */

    BvMessenger* (*registrar_get_messenger)(BvRegistrar* registrar);
    /* The registrar owns the object from now on and calls destroy(object) at shutdown. */
    void (*registrar_add_plugin)(BvRegistrar* registrar, void* object, BvDestroyFunction destroy);
    /* Returns the delegate's id (>= 0), or -1 when the host has no top-level window
     * messages to offer. */
    int32_t (*registrar_register_window_proc_delegate)(BvRegistrar* registrar, BvWindowProcDelegate delegate, void* user_data);
    void (*registrar_unregister_window_proc_delegate)(BvRegistrar* registrar, int32_t id);
    /* Returns the watch's id (>= 0), or -1 when descriptors cannot be watched. */
    int32_t (*registrar_watch_descriptor)(BvRegistrar* registrar, int descriptor, BvDescriptorCallback callback, void* user_data);
    void (*registrar_unwatch_descriptor)(BvRegistrar* registrar, int32_t id);
    /* A line in the program's log, category "plugin.<plug-in name>". UTF-8. */
    void (*registrar_log)(BvRegistrar* registrar, int level, const char* message);

    /* Sets (or, with a NULL handler, removes) this side's handler of a channel. */
    void (*messenger_set_message_handler)(BvMessenger* messenger, const char* channel, BvMessageHandler handler,
                                          void* user_data);
    /* Sends a message on a channel; reply (may be NULL) is called once with the answer.
     * Returns 0 when the message was queued. */
    int (*messenger_send)(BvMessenger* messenger, const char* channel, const uint8_t* message, size_t size,
                          BvReplyHandler reply, void* user_data);
    void (*messenger_send_response)(BvMessenger* messenger, BvResponseHandle* response, const uint8_t* data, size_t size);
} BvHostApi;

/* Every registrar handed to a plug-in starts with the host's function table. */
struct BvRegistrar {
    const BvHostApi* api;
};

typedef BvRegistrar* BvRegistrarRef;

#ifdef __cplusplus
}
#endif

#endif /* BREVINDO_PLUGIN_API_H */
