"""What the demo's tests share: the client a catalog case asks for, and the
department and user records they make, sent with the fields the baseline
recording sends so that these calls match their baseline peers in the repair
report."""
import itertools
import os

import pytest

from conftest import assert_response

API = "/admin-api/system"
_serial = itertools.count(1)
# User names are unique: a run may meet the records of an earlier one.
_RUN = os.getpid()


def client_for(case, api_session, unauth_session, invalid_token_api):
    """Another role (actor_override), no login (requires_auth false), a forged
    token (token: invalid), or the default role."""
    if case.get("actor_override"):
        return api_session(role=case["actor_override"])
    if not case.get("requires_auth", True):
        return unauth_session
    if case.get("token") == "invalid":
        return invalid_token_api
    return api_session


def create_dept(client, parent_id=100):
    body = {"name": f"QA-{next(_serial)}", "parentId": parent_id, "sort": 1, "status": 0}
    return assert_response(client.post(API + "/dept/create", json=body), None, {"code": 0, "data_truthy": True})


def create_user(client, dept_id):
    roles = assert_response(client.get(API + "/role/simple-list"), None, {"code": 0})
    serial = next(_serial)
    body = {"username": f"qa{_RUN}-{serial}", "nickname": f"QA {serial}", "password": "Tester@123", "deptId": dept_id,
            "roleIds": [next(r["id"] for r in roles if r["name"] == "测试工程师")],
            "mobile": f"139{serial:08d}", "email": f"qa{serial}@example.com", "sex": 1}
    return assert_response(client.post(API + "/user/create", json=body), None, {"code": 0, "data_truthy": True})


@pytest.fixture(scope="module")
def dept(api_as):
    """A department for the module's users (api_as: the function-scoped
    api_session cannot serve a module-scoped fixture)."""
    return create_dept(api_as("admin"))


@pytest.fixture
def user(api_session, dept):
    """A user of its own for every case: some cases delete it."""
    return create_user(api_session, dept)
