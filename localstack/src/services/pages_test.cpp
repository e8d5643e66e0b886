#include "services/pages.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace localstack {
namespace {

TEST(Pages, FillsEscapedValuesAndKeepsSectionsOnlyWithAValue) {
  std::string_view page = "<p>{{who}}</p>{{#note}}<b>{{note}}</b>{{/note}}<i>{{who}}</i>";
  EXPECT_EQ(render_page(page, {{"who", "<a&\"b>"}, {"note", ""}}), "<p>&lt;a&amp;&quot;b&gt;</p><i>&lt;a&amp;&quot;b&gt;</i>");
  EXPECT_EQ(render_page(page, {{"who", "x"}, {"note", "n<"}}), "<p>x</p><b>n&lt;</b><i>x</i>");
  EXPECT_EQ(render_page("no placeholders", {}), "no placeholders");
}

TEST(Pages, RefusesPagesThatDoNotMatchTheirValues) {
  for (std::string_view page : {"{{missing}}", "{{open", "{{#note}}never closed"})
    EXPECT_THROW(render_page(page, {{"note", "x"}}), std::logic_error) << page;
}

TEST(Pages, SignInPageCarriesTheFormTheFlowPosts) {
  std::string html = render_page(
      pages::signin_page, {{"state", "st\"1"}, {"email", "a@b.jp"}, {"message", "メールアドレスまたはパスワードが違います。"}});
  for (const char* part :
       {R"(<form method="post" action="/auth/v1/provider/google">)", R"(<input type="hidden" name="state" value="st&quot;1">)",
        R"(value="a@b.jp")", R"(<p class="error" role="alert">メールアドレスまたはパスワードが違います。</p>)",
        R"(name="action" value="allow")", R"(name="action" value="deny" formnovalidate>キャンセル)"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  EXPECT_EQ(render_page(pages::signin_page, {{"state", "s"}, {"email", ""}, {"message", ""}}).find("role=\"alert\""),
            std::string::npos);
  EXPECT_NE(std::string(pages::signin_expired_page).find("期限が切れています"), std::string::npos);
}

}  // namespace
}  // namespace localstack
