math.randomseed(42)
local inside = 0
local i = 0
while i < 5000000 do
  local n = math.random(1, 1000)
  if n >= 1 and n <= 1000 then
    inside = inside + 1
  end
  i = i + 1
end
print(inside)
