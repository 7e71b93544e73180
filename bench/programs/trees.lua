-- Building and checking binary trees: one small object per node.
local function bottomUp(depth)
  if depth > 0 then
    return { bottomUp(depth - 1), bottomUp(depth - 1) }
  end
  return {}
end

local function check(tree)
  if tree[1] then
    return 1 + check(tree[1]) + check(tree[2])
  end
  return 1
end

local maxDepth = 15
local stretch = maxDepth + 1
print("stretch tree of depth " .. stretch .. " check: " .. check(bottomUp(stretch)))
local longLived = bottomUp(maxDepth)
local depth = 4
while depth <= maxDepth do
  local iterations = 1 << (maxDepth - depth + 4)
  local sum = 0
  for _ = 1, iterations do
    sum = sum + check(bottomUp(depth))
  end
  print(iterations .. " trees of depth " .. depth .. " check: " .. sum)
  depth = depth + 2
end
print("long lived tree of depth " .. maxDepth .. " check: " .. check(longLived))
