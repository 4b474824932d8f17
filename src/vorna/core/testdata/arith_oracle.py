"""Reference verdicts for arithmetic claims, one per input line.

Reads lines "LEFT\tOP\tRIGHT" on stdin and prints "true", "false" or
"none" for each: Python's exact integers and floats decide, with the
evaluator restricted to numbers, unary +/- and + - * /.
"""
import ast
import math
import operator
import sys

sys.setrecursionlimit(10000)

BINARY = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul, ast.Div: operator.truediv}
UNARY = {ast.UAdd: operator.pos, ast.USub: operator.neg}
COMPARE = {"=": operator.eq, "==": operator.eq, "!=": operator.ne, "<=": operator.le,
           ">=": operator.ge, "<": operator.lt, ">": operator.gt}


def evaluate(node):
    if isinstance(node, ast.Constant) and type(node.value) in (int, float):
        return node.value
    if isinstance(node, ast.UnaryOp) and type(node.op) in UNARY:
        return UNARY[type(node.op)](evaluate(node.operand))
    if isinstance(node, ast.BinOp) and type(node.op) in BINARY:
        left = evaluate(node.left)
        right = evaluate(node.right)
        return BINARY[type(node.op)](left, right)
    raise ValueError("outside the grammar")


def verdict(left, op, right):
    try:
        a = evaluate(ast.parse(left.strip(), mode="eval").body)
        b = evaluate(ast.parse(right.strip(), mode="eval").body)
    except (SyntaxError, ValueError, ZeroDivisionError, OverflowError):
        return "none"
    return "true" if COMPARE[op](a, b) else "false"


for line in sys.stdin:
    left, op, right = line.rstrip("\n").split("\t")
    print(verdict(left, op, right))
