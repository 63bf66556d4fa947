/*
 * Checks the sitemap reader in three stages: picking page addresses out of a parsed tree, turning
 * text into a tree, and inflating gzip data. The entry tests build their trees with libxml2
 * directly, so they exercise parse apart from parse_xml. The XML test joins the two: parse_xml
 * makes the tree and parse reads it. The gzip test makes its own input with zlib and looks at
 * gunzip alone.
 */
#include "wick_core/web/crawl/sitemap.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <zlib.h>

#include "wick_core/error.hpp"

namespace wick_core::web::sitemap {
namespace {

// The entry URLs of a document, as texts joined by spaces.
std::string entries(std::string_view xml, std::string_view entry_name,
                    std::optional<std::string_view> root_namespace) {
    // The unique_ptr owns the tree, so it is freed on the early return and when parse throws as
    // well. XML_PARSE_NONET keeps libxml2 from fetching anything over the network.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "sitemap.xml", nullptr, XML_PARSE_NONET), xmlFreeDoc);
    // A text of its own, not an empty one: some expectations below compare with "", and malformed
    // test input must not pass for a document without entries.
    if (!doc) return "not XML";
    std::string out;
    for (const auto& url : parse(*xmlDocGetRootElement(doc.get()), entry_name, root_namespace)) {
        if (!out.empty()) out += ' ';
        out += url.href();
    }
    return out;
}

// Of the twelve children of the root, five yield an address. White space around it is trimmed, the
// fragment is cut off and a repeated address is kept. An entry counts by its first loc, which must
// be its direct child, so neither second-loc nor nested appears.
TEST(Sitemap, EntriesWithoutNamespace) {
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
    // The default namespace and the prefix s are bound to the same URI, so both spellings must
    // match: names are compared by URI, not by prefix. An xmlns="" takes its element out of the
    // namespace again, which drops the last two entries.
    const std::string xml = R"(<sitemapindex xmlns=")" + ns + R"(" xmlns:s=")" + ns + R"(">
  <sitemap><loc>https://a.test/a.xml</loc></sitemap>
  <s:sitemap><s:loc>https://a.test/b.xml</s:loc></s:sitemap>
  <sitemap xmlns=""><loc>https://a.test/no-namespace.xml</loc></sitemap>
  <sitemap><loc xmlns="">https://a.test/loc-without-namespace.xml</loc></sitemap>
</sitemapindex>)";
    EXPECT_EQ(entries(xml, "sitemap", kNamespace), "https://a.test/a.xml https://a.test/b.xml");
    EXPECT_EQ(entries(xml, "url", kNamespace), "");
}


// Document type declarations are refused before their content is read: an
// entity expansion bomb or an external entity never gets expanded.
TEST(SitemapXml, DoctypeRefusedAndOrdinaryDocumentsRead) {
    // Reading the entity lol2 would yield ten copies of lol. The exact message expected below
    // shows that the declaration itself was refused.
    const std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">
<!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]><urlset><url><loc>&lol2;</loc></url></urlset>)";
    const std::string external = R"(<?xml version="1.0"?><!DOCTYPE x SYSTEM "http://127.0.0.1:9/x.dtd"><urlset/>)";
    for (const std::string& text : {bomb, external}) {
        try {
            // Should parse_xml return after all, its tree is freed before the failure is recorded.
            xmlFreeDoc(parse_xml(text));
            ADD_FAILURE() << text;
        } catch (const Error& error) {
            EXPECT_EQ(error.full(), "XML document type declarations are not allowed");
        }
    }
    EXPECT_THROW(parse_xml("<urlset><url></urlset>"), Error);
    // The text is already UTF-8 whatever the declaration says.
    xmlDocPtr doc = parse_xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><urlset><url><loc>https://a.test/\xD1\x84</loc></url></urlset>");
    ASSERT_TRUE(doc);
    auto urls = parse(*xmlDocGetRootElement(doc), "url", std::nullopt);
    // The tree goes before the results are looked at, so the URLs must hold their own text and not
    // point into it.
    xmlFreeDoc(doc);
    ASSERT_EQ(urls.size(), 1u);
    // D1 84 is one character in UTF-8. Had the declared ISO-8859-1 been believed, the two bytes
    // would be two characters and the path would end in %C3%91%C2%84.
    EXPECT_EQ(urls[0].href(), "https://a.test/%D1%84");
}

TEST(SitemapGzip, MembersInTurnAndTheCap) {
    auto gzip = [](const std::string& text) {
        z_stream stream{};
        // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own
        // wrapper.
        deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        // compressBound reckons with the smaller zlib wrapper; the 64 bytes on top leave room for
        // gzip's, so a single deflate call with Z_FINISH can complete the stream.
        std::string out(compressBound(text.size()) + 64, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    };
    // A gzip file may hold several members one after another; their contents are joined in order.
    EXPECT_EQ(gunzip(gzip("first ") + gzip("second"), 100), "first second");
    // One byte over the limit. Without its first byte the text has exactly kDocumentLimit bytes
    // and must pass, so the cap is inclusive.
    const std::string big(kDocumentLimit + 1, 'a');
    EXPECT_EQ(gunzip(gzip(big.substr(1)), kDocumentLimit).size(), kDocumentLimit);
    EXPECT_THROW(gunzip(gzip(big), kDocumentLimit), Error);
    std::string cut = gzip("some text that is long enough");
    // Half a stream lacks its trailer and must be an error, not a shortened text.
    cut.resize(cut.size() / 2);
    EXPECT_THROW(gunzip(cut, 100), Error);
}

}  // namespace
}  // namespace wick_core::web::sitemap
