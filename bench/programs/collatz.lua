local best = 0
local bestStart = 0
local start = 1
while start < 1000000 do
  local n = start
  local steps = 0
  while n ~= 1 do
    if n % 2 == 0 then
      n = n // 2
    else
      n = 3 * n + 1
    end
    steps = steps + 1
  end
  if steps > best then
    best = steps
    bestStart = start
  end
  start = start + 1
end
print(bestStart .. " " .. best)
