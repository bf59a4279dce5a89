/*
 * Holds the default rule map as JSON text and the table that ties rule-file numbers to category
 * names. The two are linked by name: each category in the table has an entry of the same spelling
 * and letter case under "categories" in the JSON, which supplies its score, confidence and
 * sensitivity. The JSON has one category more, Generic, to which no file number leads. Its Python
 * thresholds, 3.2 and 1.6, are stricter to reach than the 3.0 and 1.5 the detector uses when it
 * gets no policy.
 */
#include "internal/engine/rulemap/rulemap.h"

namespace quarn::engine {

// Written without white space; sections in the order the agent documents them.
const std::string_view builtinRuleMapJSON =
    R"json({"geo":{"allow_ips":[],"block_ips":[],"allow_countries":[],"block_countries":[]},"siem":{"enabled":false,"webhook_url":""},"ssrf":{},"bot_protection":{"enabled":false,"mode":"off","base_score":100},"l7_flood":{"enabled":true,"key_fields":["remote_addr","user_agent"],"window_sec":60,"max_requests":500},"challenge":{"enabled":false,"type":"js_challenge","site_key":"","secret_key":"","cookie_ttl_sec":3600,"trigger":"always","simulation":false,"ip_rep_enabled":false,"ip_rep_block_level1":true,"ip_rep_block_level2":false,"good_bot_allowlist":["Googlebot","Googlebot-Image","Googlebot-Video","Google-InspectionTool","bingbot","BingPreview","DuckDuckBot","YandexBot","Baiduspider","Slurp","facebookexternalhit","Twitterbot","LinkedInBot","Applebot","AhrefsBot","SemrushBot","MJ12bot"]},"semantic_policies":{"skip_rule_engine_when_clean":true,"sql":{"block_threshold":4.0,"soft_threshold":2.5},"xss":{"block_threshold":3.8,"soft_threshold":2.2},"cmd":{"block_threshold":3.2,"soft_threshold":1.6},"lfi":{"block_threshold":3.2,"soft_threshold":1.5},"ssrf":{"block_threshold":2.5,"soft_threshold":1.5},"php":{"block_threshold":3.2,"soft_threshold":1.6},"python":{"block_threshold":3.2,"soft_threshold":1.6},"java":{"block_threshold":3.2,"soft_threshold":1.6}},"categories":{"LFI":{"base_score":180,"confidence":0.9,"sensitivity":1},"PHP":{"base_score":190,"confidence":0.85,"sensitivity":1},"RCE":{"base_score":200,"confidence":0.9,"sensitivity":1},"RFI":{"base_score":180,"confidence":0.85,"sensitivity":1},"SSRF":{"base_score":180,"confidence":0.9,"sensitivity":1},"XSS":{"base_score":150,"confidence":0.85,"sensitivity":1},"Java":{"base_score":190,"confidence":0.85,"sensitivity":1},"SQLi":{"base_score":180,"confidence":0.9,"sensitivity":1},"Method":{"base_score":60,"confidence":0.95,"sensitivity":1},"Generic":{"base_score":160,"confidence":0.8,"sensitivity":2},"Python":{"base_score":190,"confidence":0.85,"sensitivity":1},"Scanner":{"base_score":70,"confidence":0.8,"sensitivity":2},"Protocol":{"base_score":80,"confidence":0.7,"sensitivity":2},"Multipart":{"base_score":120,"confidence":0.8,"sensitivity":1},"ProtocolAttack":{"base_score":100,"confidence":0.75,"sensitivity":2},"SessionFixation":{"base_score":140,"confidence":0.85,"sensitivity":2}},"thresholds":{"log":80,"block":150},"block_policy":{"enabled":true,"key_fields":["remote_addr","user_agent"],"block_duration_sec":3600,"block_after_n_blocks":100},"request_body_limit":"5M"})json";

// Entries are in ascending order of number, with gaps. The array size is part of the type, so a
// new row needs the 15 raised as well; a larger size without a row would leave a value-initialised
// entry at the end. A renamed category has to be renamed in the JSON too, since names keep their
// letter case.
const std::array<RuleFileCategory, 15> ruleFileCategories = {{
    {911, "Method"},
    {913, "Scanner"},
    {920, "Protocol"},
    {921, "ProtocolAttack"},
    {922, "Multipart"},
    {930, "LFI"},
    {931, "RFI"},
    {932, "RCE"},
    {933, "PHP"},
    {934, "Python"},
    {935, "SSRF"},
    {941, "XSS"},
    {942, "SQLi"},
    {943, "SessionFixation"},
    {944, "Java"},
}};

}  // namespace quarn::engine
