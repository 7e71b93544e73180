local m = {}
local n = 500000
for i = 0, n - 1 do m[i * 7] = i end
local found = 0
for i = 0, 2 * n - 1 do
  local k = (i * 7) // 2
  local v = m[k]
  if v ~= nil then found = found + v end
end
print(found)
