# Writes the wrk Lua scripts of the proxy benchmark, and the framed socket's
# analysis request, into the directory given.
# Each request comes from one of 65,024 client addresses, picked at random
# (X-Forwarded-For, believed from loopback peers): at the rates reached here
# each address sends far fewer than the built-in rule map's flood limit (500
# requests a minute per address and User-Agent), so the load never turns
# into blocks, and like real clients the addresses come back and find their
# rate buckets. get-fresh.lua gives every request a never-seen address
# instead: the shape of a flood from many addresses, in which the rate store
# takes a new bucket per request.
import json
import sys
import urllib.parse

work = sys.argv[1]
POOL_CLIENT = """local function client()
  local n = math.random(0, 65023)
  return string.format("10.77.%d.%d", math.floor(n / 254), n % 254 + 1)
end
"""
FRESH_CLIENT = """local function client()
  return string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255), math.random(1, 254))
end
"""
common = """math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
wrk.headers["Host"] = "shop.example"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
""" + POOL_CLIENT
get = common + """wrk.headers["Accept"] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
wrk.headers["Accept-Language"] = "en-US,en;q=0.5"
wrk.headers["Accept-Encoding"] = "gzip, deflate, br"
wrk.headers["Referer"] = "https://shop.example/products?category=shoes"
wrk.headers["Cookie"] = "session=3f9a2c7e1b; theme=dark; consent=yes"
request = function()
  wrk.headers["X-Forwarded-For"] = client()
  return wrk.format("GET", "/products/search?q=blue+running+shoes&size=42&color=navy&sort=price_asc&page=2")
end
"""
fields, i = [], 0
while len("&".join(fields)) < 2048:
    fields.append(f"field{i}=" + urllib.parse.quote_plus(f"value {i} of an ordinary form, nothing to see here"))
    i += 1
body = "&".join(fields)[:2048]
post = common + f"""wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
request = function()
  wrk.headers["X-Forwarded-For"] = client()
  return wrk.format("POST", "/form", nil, "{body}")
end
"""
slow = common.replace("Firefox/120.0", "Firefox/120.0 bench-slow") + """request = function()
  wrk.headers["X-Forwarded-For"] = client()
  return wrk.format("GET", "/slow")
end
"""
# The benign GET as an analysis request of the agent HTTP API and of the
# framed socket; "@IP@" becomes a client address of the pool per request
# (for the framed socket, quarn-bench-framed-load picks it from the same pool).
UA = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
analysis = json.dumps({
    "method": "GET",
    "uri": "/products/search?q=blue+running+shoes&size=42&color=navy&sort=price_asc&page=2",
    "remote_addr": "@IP@",
    "host": "shop.example",
    "user_agent": UA,
    "headers": {
        "User-Agent": [UA],
        "Accept": ["text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"],
        "Accept-Language": ["en-US,en;q=0.5"],
        "Accept-Encoding": ["gzip, deflate, br"],
        "Referer": ["https://shop.example/products?category=shoes"],
        "Cookie": ["session=3f9a2c7e1b; theme=dark; consent=yes"],
    },
}, separators=(",", ":"))
api = common + f"""wrk.headers["Content-Type"] = "application/json"
local body = {json.dumps(analysis)}
request = function()
  local b = body:gsub("@IP@", client())
  return wrk.format("POST", "/v1/analyze", nil, b)
end
"""
with open(f"{work}/analysis.json", "w") as f:
    f.write(analysis)
with open(f"{work}/api.lua", "w") as f:
    f.write(api)
with open(f"{work}/slow.lua", "w") as f:
    f.write(slow)
with open(f"{work}/get.lua", "w") as f:
    f.write(get)
with open(f"{work}/get-fresh.lua", "w") as f:
    f.write(get.replace(POOL_CLIENT, FRESH_CLIENT))
with open(f"{work}/post.lua", "w") as f:
    f.write(post)
