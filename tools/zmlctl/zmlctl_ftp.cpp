// zmlctl's file-transfer server verbs (FTPS subsystem).
#include "tools/zmlctl/zmlctl_ftp.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "adaptation/btapp/btapp_fts.h"
#include "adaptation/zml-if/server/zml_ifs_ids.h"
#include "tools/zmlctl/zmlctl_dm.h"

namespace zmlctl {
namespace {

const char* const kOperName[] = {"list", "put", "get", "delete file", "delete folder", "change folder",
                                 "create folder"};

std::string text_at(const Bytes& p, size_t off, size_t max) {
  std::string s;
  for (size_t i = off; i < p.size() && i < off + max && p[i] != 0; ++i) s += static_cast<char>(p[i]);
  return s;
}
uint32_t le32_at(const Bytes& p, size_t off) {
  return p.size() < off + 4 ? 0 : uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
                                      uint32_t(p[off + 3]) << 24;
}

}  // namespace

const char FtpsVerbs::kHelp[] =
    "File-transfer server verbs (a connection of their own, subsystem FTPS):\n"
    "  ftps enable             enable the FTP server (its root: service.tzel.bt.FTS_ROOT_FOLDER)\n"
    "  ftps disable            disable it\n"
    "  ftps close              drop the connected client\n"
    "  ftps serve [SECONDS]    print the server's events and answer its access requests (--agent\n"
    "                          auto grants, refuse refuses, otherwise asked on the terminal)\n";

bool FtpsVerbs::ensure() {
  if (client_) return true;
  std::string error;
  client_ = Client::connect(port_, wait_ms_, &error);
  if (!client_) {
    std::fprintf(stderr, "zmlctl: %s\n", error.c_str());
    return false;
  }
  if (!client_->send(ZMLIF_REGISTER_SUBSYS_REQ, ZMLIF_SUB_FTPS, {})) return false;
  Msg m;
  if (!wait_for(ZMLIF_REGISTER_SUBSYS_RSP, &m, timeout_ms_)) return false;
  if (m.params.size() < 2 || m.params[0] != 0 || m.params[1] != 0) {
    std::fprintf(stderr, "zmlctl: FTPS registration refused\n");
    client_.reset();
    return false;
  }
  return true;
}

bool FtpsVerbs::wait_for(uint16_t id, Msg* out, int timeout_ms) {
  Msg m;
  while (client_->recv(&m, timeout_ms)) {
    if (m.id == id) {
      if (out) *out = m;
      if (id >= ZMLIF_FTPS_ENABLE_EVT) handle(m);
      return true;
    }
    handle(m);
  }
  std::fprintf(stderr, "zmlctl: no %s: %s\n", dump_msg_id(id),
               client_->closed() ? "connection closed by the daemon" : "timed out");
  return false;
}

void FtpsVerbs::handle(const Msg& m) {
  const Bytes& p = m.params;
  switch (m.id) {
    case ZMLIF_FTPS_ENABLE_EVT:
      std::printf(p.empty() || p[0] == 0 ? "FTP server enabled\n" : "FTP server could not be enabled\n");
      break;
    case ZMLIF_FTPS_DISABLE_EVT:
      std::printf("FTP server disabled\n");
      break;
    case ZMLIF_FTPS_OPEN_EVT:
      std::printf("[FTPS] Connected %s\n", p.size() >= 6 ? addr_text(p.data()).c_str() : "?");
      break;
    case ZMLIF_FTPS_CLOSE_EVT:
      std::printf("[FTPS] Disconnected\n");
      break;
    case ZMLIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT: {
      const uint32_t size = le32_at(p, 0), done = le32_at(p, 4);
      if (size == 0xFFFFFFFF)
        std::printf("[FTPS] Progress %u bytes\n", done);
      else
        std::printf("[FTPS] Progress %u/%u bytes (%u%%)\n", done, size,
                    size ? static_cast<unsigned>(uint64_t(done) * 100 / size) : 100u);
      break;
    }
    case ZMLIF_FTPS_OPER_PUT_CMPL_EVT:
    case ZMLIF_FTPS_OPER_GET_CMPL_EVT:
    case ZMLIF_FTPS_OPER_DEL_CMPL_EVT: {
      const char* what = m.id == ZMLIF_FTPS_OPER_PUT_CMPL_EVT   ? "Put"
                         : m.id == ZMLIF_FTPS_OPER_GET_CMPL_EVT ? "Get"
                                                                : "Delete";
      const bool ok = p.size() > BTAPP_FTS_CMPL_NAME_LEN && p[BTAPP_FTS_CMPL_NAME_LEN] == 0;
      std::printf("[FTPS] %s %s: %s\n", what, ok ? "complete" : "failed",
                  text_at(p, 0, BTAPP_FTS_CMPL_NAME_LEN).c_str());
      break;
    }
    case ZMLIF_FTPS_ACCESS_EVT: {
      if (p.size() < BTAPP_FTS_ACC_NAME + 1u) {
        std::printf("[FTPS] short access request\n");
        break;
      }
      const uint8_t oper = p[BTAPP_FTS_ACC_OPER];
      const std::string path = text_at(p, BTAPP_FTS_ACC_NAME, p.size());
      const std::string dev = text_at(p, BTAPP_FTS_ACC_DEV_NAME, BTAPP_FTS_ACC_DEV_NAME_LEN);
      const uint32_t size = le32_at(p, BTAPP_FTS_ACC_SIZE);
      std::string question = std::string("Allow ") + (oper < 7 ? kOperName[oper] : "?") + " of " + path + " by " +
                             addr_text(p.data() + BTAPP_FTS_ACC_ADDR) + (dev.empty() ? "" : " " + dev);
      if (size != 0xFFFFFFFF) question += " (" + std::to_string(size) + " bytes)";
      bool grant;
      if (agent_ == "auto" || agent_ == "refuse") {
        grant = agent_ == "auto";
        std::printf("[FTPS] %s: %s\n", question.c_str(), grant ? "yes" : "no");
      } else {
        std::printf("%s (yes/no): ", question.c_str());
        std::fflush(stdout);
        std::string answer;
        grant = std::getline(std::cin, answer) && (answer == "yes" || answer == "y");
      }
      // The answer repeats the request with the access byte set.
      Bytes rsp(BTAPP_FTS_ACC_NAME + path.size() + 1, 0);
      rsp[BTAPP_FTS_ACC_OPER] = oper;
      rsp[BTAPP_FTS_ACC_ACCESS] = grant ? 1 : 0;
      for (size_t i = 0; i < path.size(); ++i) rsp[BTAPP_FTS_ACC_NAME + i] = static_cast<uint8_t>(path[i]);
      client_->send(ZMLIF_FTPS_ACCESS_RSP, ZMLIF_SUB_FTPS, rsp);
      break;
    }
    default:
      std::printf("< %s\n", describe(m).c_str());
      break;
  }
  std::fflush(stdout);
}

int FtpsVerbs::run(const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "ftps") return -1;
  if (w.size() < 2) {
    std::fprintf(stderr, "zmlctl: ftps enable|disable|close|serve [SECONDS]\n");
    return 2;
  }
  if (!ensure()) return 1;
  const std::string& v = w[1];
  if (v == "enable" || v == "disable") {
    const bool en = v == "enable";
    if (!client_->send(en ? ZMLIF_FTPS_ENABLE : ZMLIF_FTPS_DISABLE, ZMLIF_SUB_FTPS, {})) return 1;
    Msg m;
    if (!wait_for(en ? ZMLIF_FTPS_ENABLE_EVT : ZMLIF_FTPS_DISABLE_EVT, &m, timeout_ms_)) return 1;
    return (!en || m.params.empty() || m.params[0] == 0) ? 0 : 1;
  }
  if (v == "close") return client_->send(ZMLIF_FTPS_CLOSE, ZMLIF_SUB_FTPS, {}) ? 0 : 1;
  if (v == "serve") {
    uint32_t secs = 3600;
    if (w.size() > 2 && !parse_number(w[2], 86400, &secs)) {
      std::fprintf(stderr, "zmlctl: ftps serve [SECONDS]\n");
      return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < end) {
      Msg m;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (client_->recv(&m, static_cast<int>(left.count() > 1000 ? 1000 : left.count() + 1))) {
        handle(m);
      } else if (client_->closed()) {
        std::printf("connection closed by the daemon\n");
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "zmlctl: ftps enable|disable|close|serve [SECONDS]\n");
  return 2;
}

}  // namespace zmlctl
