// Local stream sockets named in the abstract namespace (AF_UNIX with a leading
// zero byte), as the framework reaches the daemon.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0

// Binds s to the abstract name and listens. Returns s, or -1 with errno set.
int socket_local_server_bind(int s, const char* name, int namespace_id);
// Connects fd to the abstract name. Returns fd, or -1 with errno set.
int socket_local_client_connect(int fd, const char* name, int namespace_id, int type);
// Convenience: new socket of the given type connected to name, or -1.
int socket_local_client(const char* name, int namespace_id, int type);

#ifdef __cplusplus
}
#endif
