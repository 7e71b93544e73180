local size = 3000
local sum = 0
local y = 0
while y < size do
  local x = 0
  while x < size do
    sum = sum + (x * y) % 7
    x = x + 1
  end
  y = y + 1
end
print(sum)
