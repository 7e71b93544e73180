-- Two coroutines hand the turn to each other 100000 times.
local count = 0
local function worker(n)
  for _ = 1, n do
    count = count + 1
    coroutine.yield()
  end
end
local tasks = {coroutine.create(worker), coroutine.create(worker)}
local alive = #tasks
local first = true
while alive > 0 do
  alive = 0
  for _, t in ipairs(tasks) do
    if coroutine.status(t) ~= "dead" then
      if first then coroutine.resume(t, 50000) else coroutine.resume(t) end
      if coroutine.status(t) ~= "dead" then alive = alive + 1 end
    end
  end
  first = false
end
print(count)
