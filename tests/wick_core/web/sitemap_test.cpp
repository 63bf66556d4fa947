/*
 * Tests how entry URLs are picked out of sitemap XML. A helper parses a text with libxml2, hands
 * the root element to the parser under test with an entry name and an optional namespace, and
 * joins the resulting URLs into one string, so both order and duplicates are checked.
 */
#include "wick_core/web/sitemap.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>

namespace wick_core::web::sitemap {
namespace {

// The entry URLs of a document, as texts joined by spaces.
std::string entries(std::string_view xml, std::string_view entry_name,
                    std::optional<std::string_view> root_namespace) {
    // The smart pointer frees the document on every return path. XML_PARSE_NONET keeps libxml2
    // from fetching anything over the network.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "sitemap.xml", nullptr, XML_PARSE_NONET), xmlFreeDoc);
    if (!doc) return "not XML";
    std::string out;
    // The root is dereferenced unchecked because a document that parsed as well-formed has one.
    for (const auto& url : parse(*xmlDocGetRootElement(doc.get()), entry_name, root_namespace)) {
        if (!out.empty()) out += ' ';
        out += url.href();
    }
    return out;
}

TEST(Sitemap, EntriesWithoutNamespace) {
    // Only the first loc directly inside an entry counts: when it is not a valid URL the entry is
    // dropped and second-loc is not tried. Whitespace and fragments are removed, CDATA and text
    // after a comment are read, and the repeated URL is kept.
    const std::string xml = R"(<urlset>
  <url><loc>https://a.test/one</loc></url>
  <url><lastmod>2024-01-01</lastmod><loc>
     https://a.test/two#part </loc></url>
  <url><loc xmlns="urn:other">https://a.test/other-namespace</loc></url>
  <url><loc></loc></url>
  <url><loc>ftp://a.test/file</loc></url>
  <url><loc>https://a.test/?a=1&amp;b=2</loc></url>
  <url><loc><![CDATA[https://a.test/cdata]]></loc></url>
  <url><loc><!-- first --> https://a.test/after-comment</loc></url>
  <url><loc>not a url</loc><loc>https://a.test/second-loc</loc></url>
  <url><group><loc>https://a.test/nested</loc></group></url>
  <sitemap><loc>https://a.test/wrong-entry</loc></sitemap>
  <url><loc>https://a.test/one</loc></url>
</urlset>)";
    EXPECT_EQ(entries(xml, "url", std::nullopt),
              "https://a.test/one https://a.test/two https://a.test/?a=1&b=2 https://a.test/cdata https://a.test/one");
    // Under a root without a namespace, namespaced entries never count.
    EXPECT_EQ(entries(R"(<urlset xmlns:s="urn:s"><s:url><loc>https://a.test/x</loc></s:url></urlset>)", "url",
                      std::nullopt),
              "");
}

TEST(Sitemap, EntriesInTheRootNamespace) {
    const std::string ns(kNamespace);
    // The default namespace and the prefix s are bound to the same URI, so both spellings count.
    // An empty xmlns takes an entry, or just its loc, out of that namespace, and the entry is then
    // skipped.
    const std::string xml = R"(<sitemapindex xmlns=")" + ns + R"(" xmlns:s=")" + ns + R"(">
  <sitemap><loc>https://a.test/a.xml</loc></sitemap>
  <s:sitemap><s:loc>https://a.test/b.xml</s:loc></s:sitemap>
  <sitemap xmlns=""><loc>https://a.test/no-namespace.xml</loc></sitemap>
  <sitemap><loc xmlns="">https://a.test/loc-without-namespace.xml</loc></sitemap>
</sitemapindex>)";
    EXPECT_EQ(entries(xml, "sitemap", kNamespace), "https://a.test/a.xml https://a.test/b.xml");
    EXPECT_EQ(entries(xml, "url", kNamespace), "");
}

}  // namespace
}  // namespace wick_core::web::sitemap
