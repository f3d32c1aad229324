/*
 * The independent peer's stand-in for the test host's LE security manager.
 * The original needs the kernel's crypto sockets, which the test machines
 * lack, and without it the host refuses to start. The peer speaks BR/EDR
 * only, where none of it is used: every LE security call here does nothing
 * and no LE key is ever known.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "emulator/bthost.h"

static int peer_smp_token; /* a non-null handle: the host starts */

void *smp_start(struct bthost *bthost)
{
	(void)bthost;
	return &peer_smp_token;
}

void smp_stop(void *smp_data) { (void)smp_data; }

void *smp_conn_add(void *smp_data, uint16_t handle, const uint8_t *ia, uint8_t ia_type, const uint8_t *ra,
		   uint8_t ra_type, bool conn_init)
{
	(void)smp_data;
	(void)handle;
	(void)ia;
	(void)ia_type;
	(void)ra;
	(void)ra_type;
	(void)conn_init;
	return NULL; /* no LE security state for any link */
}

void smp_conn_del(void *conn_data) { (void)conn_data; }

void smp_conn_encrypted(void *conn_data, uint8_t encrypt)
{
	(void)conn_data;
	(void)encrypt;
}

void smp_data(void *conn_data, const void *data, uint16_t len)
{
	(void)conn_data;
	(void)data;
	(void)len;
}

void smp_bredr_data(void *conn_data, const void *data, uint16_t len)
{
	(void)conn_data;
	(void)data;
	(void)len;
}

int smp_get_ltk(void *smp_data, uint64_t rand, uint16_t ediv, uint8_t *ltk)
{
	(void)smp_data;
	(void)rand;
	(void)ediv;
	(void)ltk;
	return -1; /* no key: the host answers the controller's request negatively */
}

void smp_pair(void *conn_data, uint8_t io_cap, uint8_t auth_req)
{
	(void)conn_data;
	(void)io_cap;
	(void)auth_req;
}
