// The object-push adapters' own rules: which framework paths they accept
// (inside the exchange folder or the file-transfer root, links resolved,
// never a link itself), the format of a pushed file from its path, and the
// split of a file of several cards into pieces beside it; an access request
// that no framework client can grant is refused at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_op.h"
#include "app/op/bta_op_int.h"
#include "app/sys/bta_sys.h"
#include "app/sys/bta_sys_int.h"
#include "tests/support/pool_check.h"

namespace {

class OpAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zml_op_adapter_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ex_ = dir_ + "/exchange";
    mkdir(ex_.c_str(), 0700);
    mkdir((dir_ + "/outside").c_str(), 0700);
    std::snprintf(btapp_op_cfg.exchange_folder, sizeof(btapp_op_cfg.exchange_folder), "%s/", ex_.c_str());
    saved_ = btapp_op_cfg;
  }
  void TearDown() override {
    btapp_op_cfg = saved_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_, ex_;
  tBTAPP_OP_CFG saved_{};
};

TEST_F(OpAdapter, FrameworkPathsStayInTheExchangeFolder) {
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (ex_ + "/out").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/outside/x.vcf").c_str(), (ex_ + "/link.vcf").c_str()), 0);
  struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {ex_ + "/card.vcf", true},
      {ex_ + "//card.vcf", true},
      {ex_ + "/../outside/card.vcf", false},
      {ex_ + "/out/card.vcf", false},  // a folder link that leaves it
      {ex_ + "/link.vcf", false},      // the file itself a link
      {dir_ + "/outside/card.vcf", false},
      {"card.vcf", false},
      {ex_ + "/", false},
      {ex_ + "/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(btapp_op_path_allowed(c.path.c_str()), c.allowed) << c.path;
}

TEST_F(OpAdapter, PushedFileFormatIsTheFirstExtensionTextInThePath) {
  EXPECT_EQ(btapp_op_fmt_of_path("/x/photo.VCF.jpg"), 1);
  EXPECT_EQ(btapp_op_fmt_of_path("/x/a.vcs"), 3);
  EXPECT_EQ(btapp_op_fmt_of_path("/x/n.vnt"), 5);
  EXPECT_EQ(btapp_op_fmt_of_path("/x/pic.jpg"), 0xFF);
}

TEST_F(OpAdapter, SeveralCardsAreSplitBesideTheFile) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A\r\nEND:VCARD\r\n";
  const std::string path = ex_ + "/cards.vcf";
  std::ofstream(path, std::ios::binary) << card << card << card;
  btapp_op_store_file(path.c_str(), 0);  // no database here: every store fails, the pieces stay
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Read(ex_ + "/cards-" + std::to_string(n) + ".vcf"), card) << n;
  // The piece opened after the last card is empty and removed.
  EXPECT_NE(access((ex_ + "/cards-4.vcf").c_str(), F_OK), 0);
  // A name whose only '.' is in a folder gets "-n" with no extension.
  mkdir((ex_ + "/d.x").c_str(), 0700);
  const std::string bare = ex_ + "/d.x/cards";
  std::ofstream(bare, std::ios::binary) << card << card;
  btapp_op_store_file(bare.c_str(), 0);
  EXPECT_EQ(Read(bare + "-1"), card);
  EXPECT_EQ(Read(bare + "-2"), card);
}

// A push offered while no framework client holds the tunnel: the access
// request cannot reach anyone who could grant it, so the server is told
// "forbidden" at once instead of keeping the peer waiting.
class OpsAccessTest : public zml::test::KernelTest {};

TEST_F(OpsAccessTest, RequestWithNoFrameworkClientIsForbiddenAtOnce) {
  char tmpl[] = "/tmp/zml_ops_access_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const tBTAPP_OP_CFG saved = btapp_op_cfg;
  std::snprintf(btapp_op_cfg.exchange_folder, sizeof(btapp_op_cfg.exchange_folder), "%s/", tmpl);
  zml::test::KernelTask stack(BTU_TASK, "BTU");
  ASSERT_TRUE(stack.created());
  const uint8_t saved_task = bta_sys_cb.task_id;
  bta_sys_cb.task_id = BTU_TASK;
  zml::test::LogCapture log;
  tBTA_OPS d{};
  d.access.p_name = "card.vcf";
  d.access.p_type = "text/x-vcard";
  d.access.size = 120;
  std::snprintf(d.access.dev_name, sizeof(d.access.dev_name), "Phone");
  d.access.oper = BTA_OP_OPER_PUSH;
  bta_ops_cback(BTA_OPS_ACCESS_EVT, &d);
  bta_sys_cb.task_id = saved_task;
  btapp_op_cfg = saved;
  rmdir(tmpl);

  std::vector<tBTA_OPS_API_ACCESSRSP> replies;
  stack.Run([&] {
    while (auto* p = static_cast<tBTA_OPS_API_ACCESSRSP*>(GKI_read_mbox(p_bta_sys_cfg->mbox))) {
      replies.push_back(*p);
      GKI_freebuf(p);
    }
  });
  ASSERT_EQ(replies.size(), 1u) << "one answer to the server";
  EXPECT_EQ(replies[0].hdr.event, BTA_OPS_API_ACCESSRSP_EVT);
  EXPECT_EQ(replies[0].oper, BTA_OP_OPER_PUSH);
  EXPECT_EQ(replies[0].access, BTA_OP_ACCESS_FORBID);
  EXPECT_EQ(log.Matching("refused: no framework client").size(), 1u);
}

}  // namespace
