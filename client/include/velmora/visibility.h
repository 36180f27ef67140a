/* Symbol visibility of the velmora_client library: everything is hidden
 * except what is marked VELMORA_CLIENT_API. */
#ifndef VELMORA_VISIBILITY_H
#define VELMORA_VISIBILITY_H

#if defined(__GNUC__)
#define VELMORA_CLIENT_API __attribute__((visibility("default")))
#else
#define VELMORA_CLIENT_API
#endif

#endif
