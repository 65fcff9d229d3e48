-- Uploads the same body over and over, each thread cycling through its own set of target
-- names so that requests in flight at once never name the same file (two writes to one
-- target take turns in the service, which would measure queueing, not writing).
--   BENCH_METHOD  POST or PUT
--   BENCH_BODY    file holding the body
--   BENCH_PREFIX  target up to the varying part, e.g. /write?path=/x/w/t
--   BENCH_SUFFIX  what follows the varying part, e.g. .bin
--   BENCH_NAMES   names per thread (default 16)
local counter = 1
local nthreads = 0

function setup(thread)
   thread:set("tid", nthreads)
   nthreads = nthreads + 1
end

function init(args)
   local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
   local body = f:read("*a")
   f:close()
   local method = os.getenv("BENCH_METHOD") or "POST"
   local prefix = os.getenv("BENCH_PREFIX")
   local suffix = os.getenv("BENCH_SUFFIX") or ""
   local n = tonumber(os.getenv("BENCH_NAMES") or "16")
   reqs = {}
   for i = 1, n do
      local target = prefix .. tostring(tid) .. "-" .. tostring(i) .. suffix
      reqs[i] = wrk.format(method, target, {["Content-Type"] = "application/octet-stream"}, body)
   end
end

function request()
   local r = reqs[counter]
   counter = counter % #reqs + 1
   return r
end
