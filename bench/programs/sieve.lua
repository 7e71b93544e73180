local limit = 2000000
local composite = {}
for i = 0, limit - 1 do composite[i] = false end
local count = 0
for n = 2, limit - 1 do
  if not composite[n] then
    count = count + 1
    local m = n * n
    while m < limit do
      composite[m] = true
      m = m + n
    end
  end
end
print(count)
